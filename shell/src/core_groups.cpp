/*
 * Builds the shell's built-in command groups, each a named CommandGroup whose commands parse their
 * arguments with Args and answer with a Reply or a failure text. The path, window, webview and app
 * commands read paths, the process's current folder, the runtime context or a window's state
 * snapshot from the Runtime. The event group keeps page listeners and delivers each emit by
 * running a bridge callback script in the listener's window. Image, menu and a few window commands
 * only answer that they are unsupported. make_core_groups hands all of them to the caller in a
 * fixed order.
 */
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <vector>

#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/errors.hpp"
#include "shell/paths.hpp"

namespace shell {
namespace {

// ---- path --------------------------------------------------------------

std::unique_ptr<CommandGroup> make_path_group() {
  auto group = std::make_unique<CommandGroup>("path");
  // The number is first mapped to a base folder. Both an unknown number and a folder the runtime
  // cannot supply end as "unknown path".
  group->add_main("resolve_directory", [](const Call& call, Runtime& rt) -> Answer {
    Args args(call, "resolve_directory");
    // This reads any int64; base_dir_from_number alone decides which numbers are known.
    auto number = args.integer("directory");
    if (!number) return fail(number.error());
    auto dir = base_dir_from_number(*number);
    auto path = dir ? rt.base_dir(*dir) : std::nullopt;
    if (!path) return fail("unknown path");
    return Reply::json(paths::normalize(paths::text_of(*path)));
  });
  group->add_main("join", [](const Call& call, Runtime&) -> Answer {
    // A non-string element fails the whole call, and the error names the paths key.
    auto parts = Args(call, "join").texts("paths");
    if (!parts) return fail(parts.error());
    return Reply::json(paths::join(*parts));
  });
  group->add_main("resolve", [](const Call& call, Runtime&) -> Answer {
    auto parts = Args(call, "resolve").texts("paths");
    if (!parts) return fail(parts.error());
    std::error_code ec;
    // Relative parts are resolved against the process's current folder at the time of the call.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return fail(fmt::format("cannot read the current folder: {}", ec.message()));
    return Reply::json(paths::resolve(*parts, cwd.string()));
  });
  group->add_main("normalize", [](const Call& call, Runtime&) -> Answer {
    auto path = Args(call, "normalize").text("path");
    if (!path) return fail(path.error());
    return Reply::json(paths::normalize(*path));
  });
  group->add_main("basename", [](const Call& call, Runtime&) -> Answer {
    Args args(call, "basename");
    auto path = args.text("path");
    if (!path) return fail(path.error());
    auto ext = args.optional_text("ext");
    if (!ext) return fail(ext.error());
    // An absent or null ext strips nothing, because optional_text treats null as absent and the
    // default is an empty string.
    auto name = paths::basename(*path, ext->value_or(""));
    if (!name) return fail(fmt::format("the path {} has no base name", *path));
    return Reply::json(*name);
  });
  group->add_main("dirname", [](const Call& call, Runtime&) -> Answer {
    auto path = Args(call, "dirname").text("path");
    if (!path) return fail(path.error());
    return Reply::json(paths::dirname(*path));
  });
  group->add_main("extname", [](const Call& call, Runtime&) -> Answer {
    auto path = Args(call, "extname").text("path");
    if (!path) return fail(path.error());
    return Reply::json(paths::extname(*path));
  });
  group->add_main("is_absolute", [](const Call& call, Runtime&) -> Answer {
    auto path = Args(call, "is_absolute").text("path");
    if (!path) return fail(path.error());
    return Reply::json(paths::is_absolute(*path));
  });
  return group;
}

// ---- resources ---------------------------------------------------------

std::unique_ptr<CommandGroup> make_resources_group() {
  auto group = std::make_unique<CommandGroup>("resources");
  // This command is registered through add_command, not add_main, so it answers by calling
  // inv.respond on each path instead of returning a value; it still runs on the main thread.
  group->add_command({"close", RunsOn::Main, [](Invocation& inv) {
                        auto rid = Args(inv.call, "close").u32("rid");
                        if (!rid) return inv.respond(fail(rid.error()));
                        // An id the resource table does not hold fails with invalid_rid rather
                        // than being ignored.
                        if (!inv.resources->remove(*rid)) return inv.respond(fail(invalid_rid(*rid)));
                        inv.respond(Reply::null());
                      }});
  return group;
}

// ---- event -------------------------------------------------------------

// Listeners registered by pages. Touched on the main thread only.
struct EventListener {
  std::string event;
  std::optional<std::string> target;  // a window label; none listens to every target
  std::uint32_t handler = 0;          // the page bridge's callback id
  std::string window;                 // the window whose page registered it
};

class EventGroup final : public CommandGroup {
 public:
  // The handlers capture this, so the group must stay at one address while it is registered;
  // make_core_groups keeps it on the heap.
  EventGroup() : CommandGroup("event") {
    add_main("listen", [this](const Call& call, Runtime&) { return listen(call); });
    add_main("unlisten", [this](const Call& call, Runtime&) { return unlisten(call); });
    add_main("emit", [this](const Call& call, Runtime& rt) { return emit(call, rt, false); });
    add_main("emit_to", [this](const Call& call, Runtime& rt) { return emit(call, rt, true); });
  }

 private:
  // Accepts no target (any window), a plain label, an object with a string label, or an object
  // whose kind is "Any". A label wins over kind; anything else, including a JSON null handed in,
  // is a type error.
  static std::expected<std::optional<std::string>, std::string> read_target(const Args& args, const Json* target) {
    if (!target) return std::optional<std::string>{};
    if (target->is_string()) return target->get<std::string>();
    if (target->is_object()) {
      auto label = target->find("label");
      if (label != target->end() && label->is_string()) return label->get<std::string>();
      auto kind = target->find("kind");
      if (kind != target->end() && *kind == "Any") return std::optional<std::string>{};
    }
    return std::unexpected(args.wrong_type("target", *target, "a window label or a target object"));
  }

  Answer listen(const Call& call) {
    Args args(call, "listen");
    auto event = args.text("event");
    if (!event) return fail(event.error());
    auto handler = args.u32("handler");
    if (!handler) return fail(handler.error());
    auto target = read_target(args, args.find("target"));
    if (!target) return fail(target.error());
    // Ids start at 1 and rise by one per listen, so the map's order is registration order, and
    // emit calls back in that order.
    std::uint32_t id = next_id_++;
    // The caller's window is stored, so later events run the callback in the page that registered
    // it.
    listeners_[id] = {*event, *target, *handler, call.origin.window_label};
    return Reply::json(id);
  }

  Answer unlisten(const Call& call) {
    Args args(call, "unlisten");
    auto event = args.text("event");
    if (!event) return fail(event.error());
    auto id = args.u32("eventId");
    if (!id) return fail(id.error());
    auto it = listeners_.find(*id);
    // An unknown id, or an id registered for another event, is left alone and the call still
    // answers null.
    if (it != listeners_.end() && it->second.event == *event) listeners_.erase(it);
    return Reply::null();
  }

  Answer emit(const Call& call, Runtime& rt, bool targeted) {
    Args args(call, targeted ? "emit_to" : "emit");
    auto event = args.text("event");
    if (!event) return fail(event.error());
    std::optional<std::string> target;
    if (targeted) {
      // required keeps a null target, which read_target then refuses, so emit_to needs a real
      // target while a plain emit has none.
      auto to = args.required("target");
      if (!to) return fail(to.error());
      auto read = read_target(args, *to);
      if (!read) return fail(read.error());
      target = *read;
    }
    const Json* payload = args.find("payload");
    for (const auto& [id, listener] : listeners_) {
      if (listener.event != *event) continue;
      // A listener without a target hears every emit of its event, and an untargeted emit reaches
      // every listener; the labels must match only when both sides name a window. Example: a
      // listener for "main" misses emit_to "settings" but hears a plain emit.
      if (target && listener.target && *listener.target != *target) continue;
      // An absent or null payload is sent as JSON null, and id is the listener's id. The dump
      // below replaces invalid UTF-8 instead of throwing.
      Json message = {{"event", *event}, {"id", id}, {"payload", payload ? *payload : Json(nullptr)}};
      // ASCII-only JSON is also a valid script expression.
      rt.evaluate_script(listener.window,
                         fmt::format("window.__SHELL_BRIDGE__ && window.__SHELL_BRIDGE__.runCallback({}, {});",
                                     listener.handler, message.dump(-1, ' ', true, Json::error_handler_t::replace)));
    }
    // The answer is null whether or not any listener matched.
    return Reply::null();
  }

  // Keyed by the id that listen hands back to the page.
  std::map<std::uint32_t, EventListener> listeners_;
  std::uint32_t next_id_ = 1;
};

// ---- window and webview ------------------------------------------------

const char* const kNotOnThisPlatform = "not supported on this platform";

// Commands that answer one field of the window's state.
std::unique_ptr<CommandGroup> make_window_group() {
  auto group = std::make_unique<CommandGroup>("window");
  // Uses the window named by the optional label, or the caller's own window when label is absent
  // or null. The whole state is fetched once per command.
  auto state_of = [](const Call& call, Runtime& rt, std::string_view command) -> std::expected<Json, std::string> {
    Args args(call, command);
    auto label = args.optional_text("label");
    if (!label) return std::unexpected(label.error());
    std::string window = label->value_or(call.origin.window_label);
    auto state = rt.window_state(window);
    if (!state) return std::unexpected(fmt::format("window not found: {}", window));
    return *state;
  };
  struct Field {
    const char* command;
    const char* key;
  };
  // Each entry pairs a command name with the key it reads from the window state; adding an entry
  // here adds a command.
  static const Field kFields[] = {
      {"title", "title"},
      {"inner_size", "innerSize"},
      {"outer_size", "outerSize"},
      {"inner_position", "innerPosition"},
      {"outer_position", "outerPosition"},
      {"scale_factor", "scaleFactor"},
      {"theme", "theme"},
      {"cursor_position", "cursorPosition"},
      {"available_monitors", "monitors"},
      {"current_monitor", "currentMonitor"},
      {"primary_monitor", "primaryMonitor"},
      {"is_maximized", "maximized"},
      {"is_minimized", "minimized"},
      {"is_fullscreen", "fullscreen"},
      {"is_focused", "focused"},
      {"is_visible", "visible"},
      {"is_decorated", "decorated"},
      {"is_resizable", "resizable"},
      {"is_maximizable", "maximizable"},
      {"is_minimizable", "minimizable"},
      {"is_closable", "closable"},
      {"is_enabled", "enabled"},
      {"is_always_on_top", "alwaysOnTop"},
  };
  for (const Field& f : kFields) {
    // f is copied into each handler, and its strings are literals, so the pointers stay valid
    // after this function returns.
    group->add_main(f.command, [state_of, f](const Call& call, Runtime& rt) -> Answer {
      auto state = state_of(call, rt, f.command);
      if (!state) return fail(state.error());
      auto it = state->find(f.key);
      // A key that the state lacks answers null rather than failing.
      return Reply::json(it == state->end() ? Json(nullptr) : *it);
    });
  }
  group->add_main("get_all_windows", [state_of](const Call& call, Runtime& rt) -> Answer {
    auto state = state_of(call, rt, "get_all_windows");
    if (!state) return fail(state.error());
    // allLabels is read from the chosen window's state; if the state has none, the answer is an
    // empty list.
    return Reply::json(state->value("allLabels", Json::array()));
  });
  group->add_main("monitor_from_point", [state_of](const Call& call, Runtime& rt) -> Answer {
    Args args(call, "monitor_from_point");
    // Both coordinates are checked before the window state is fetched, so a bad argument is
    // reported even when the window is gone.
    auto x = args.required("x");
    if (!x) return fail(x.error());
    auto y = args.required("y");
    if (!y) return fail(y.error());
    if (!(*x)->is_number()) return fail(args.wrong_type("x", **x, "a number"));
    if (!(*y)->is_number()) return fail(args.wrong_type("y", **y, "a number"));
    auto state = state_of(call, rt, "monitor_from_point");
    if (!state) return fail(state.error());
    double px = (*x)->get<double>(), py = (*y)->get<double>();
    for (const Json& m : state->value("monitors", Json::array())) {
      double mx = m["position"]["x"].get<double>(), my = m["position"]["y"].get<double>();
      double w = m["size"]["width"].get<double>(), h = m["size"]["height"].get<double>();
      // Each monitor covers [x, x+width) by [y, y+height), so a point on a right or bottom edge
      // belongs to the neighbour. Example: a 1920-wide monitor at x 0 holds 1919.5 but not 1920.
      // The first monitor that matches wins.
      if (px >= mx && px < mx + w && py >= my && py < my + h) return Reply::json(m);
    }
    // A point outside every monitor answers null.
    return Reply::null();
  });
  // Mobile-only facts, and the one command here that changes the window.
  for (const char* name : {"activity_name", "scene_identifier"})
    group->add_main(name, [](const Call&, Runtime&) { return fail(kNotOnThisPlatform); });
  group->add_main("internal_toggle_maximize",
                  [](const Call&, Runtime&) { return fail("changing the window is not supported by this shell"); });
  return group;
}

std::unique_ptr<CommandGroup> make_webview_group() {
  auto group = std::make_unique<CommandGroup>("webview");
  // Webview commands always use the caller's window, since each window holds one web view under
  // its own label; the error still names the web view.
  auto state_of = [](const Call& call, Runtime& rt) -> std::expected<Json, std::string> {
    auto state = rt.window_state(call.origin.window_label);
    if (!state) return std::unexpected(fmt::format("webview not found: {}", call.origin.webview_label));
    return *state;
  };
  group->add_main("get_all_webviews", [state_of](const Call& call, Runtime& rt) -> Answer {
    auto state = state_of(call, rt);
    if (!state) return fail(state.error());
    Json all = Json::array();
    // Each window holds one web view under its own label.
    for (const Json& label : state->value("allLabels", Json::array()))
      all.push_back({{"label", label}, {"windowLabel", label}});
    return Reply::json(all);
  });
  // The web view fills its window, so it sits at the window's inner origin.
  group->add_main("webview_position", [state_of](const Call& call, Runtime& rt) -> Answer {
    // The state is fetched only so that a missing window fails; the position itself is fixed.
    auto state = state_of(call, rt);
    if (!state) return fail(state.error());
    return Reply::json({{"x", 0}, {"y", 0}});
  });
  group->add_main("webview_size", [state_of](const Call& call, Runtime& rt) -> Answer {
    auto state = state_of(call, rt);
    if (!state) return fail(state.error());
    // The window's inner size serves as the web view size, or null if the state has none.
    return Reply::json(state->value("innerSize", Json(nullptr)));
  });
  group->add_main("internal_toggle_devtools",
                  [](const Call&, Runtime&) { return fail("developer tools are not supported by this shell"); });
  return group;
}

// ---- app ---------------------------------------------------------------

class AppGroup final : public CommandGroup {
 public:
  AppGroup() : CommandGroup("app") {
    // The name comes from the package data, while the version and identifier come from the config,
    // both held by the runtime context.
    add_main("name", [](const Call&, Runtime& rt) { return Reply::json(rt.context().package.name); });
    add_main("version", [](const Call&, Runtime& rt) { return Reply::json(rt.context().config.version); });
    add_main("identifier", [](const Call&, Runtime& rt) { return Reply::json(rt.context().config.identifier); });
    add_main("shell_version", [](const Call&, Runtime&) { return Reply::json(std::string(kShellVersion)); });
    // The program runs unpackaged: there is no bundle type to report.
    add_main("bundle_type", [](const Call&, Runtime&) { return Reply::null(); });
    add_main("supports_multiple_windows", [](const Call&, Runtime&) { return Reply::json(true); });
    add_main("register_listener", [this](const Call& call, Runtime&) -> Answer {
      Args args(call, "register_listener");
      auto event = args.text("event");
      if (!event) return fail(event.error());
      auto handler = args.u32("handler");
      if (!handler) return fail(handler.error());
      // Duplicate registrations are kept as separate entries.
      listeners_.emplace_back(*event, *handler);
      return Reply::null();
    });
    add_main("remove_listener", [this](const Call& call, Runtime&) -> Answer {
      Args args(call, "remove_listener");
      auto event = args.text("event");
      if (!event) return fail(event.error());
      auto handler = args.u32("handler");
      if (!handler) return fail(handler.error());
      // std::erase removes every equal pair, so one call undoes all duplicate registrations of
      // that event and handler.
      std::erase(listeners_, std::pair{*event, *handler});
      return Reply::null();
    });
  }

 private:
  // The shell sends no application events, so these are only kept.
  std::vector<std::pair<std::string, std::uint32_t>> listeners_;
};

// ---- image and menu ----------------------------------------------------

std::unique_ptr<CommandGroup> make_unsupported_group(const char* name, std::initializer_list<const char*> commands) {
  auto group = std::make_unique<CommandGroup>(name);
  // The text is built once and copied into each handler, so every command in the group fails with
  // the same message.
  std::string text = fmt::format("{} commands are not supported by this shell", name);
  for (const char* command : commands) group->add_main(command, [text](const Call&, Runtime&) { return fail(text); });
  return group;
}

}  // namespace

// The shell's own groups, in the order the build adds them.
std::vector<std::unique_ptr<CommandGroup>> make_core_groups() {
  // Each group is moved into the vector, so the caller owns them all; the event and app groups
  // keep their listener state for as long as it holds them.
  std::vector<std::unique_ptr<CommandGroup>> out;
  out.push_back(make_path_group());
  out.push_back(std::make_unique<EventGroup>());
  out.push_back(make_window_group());
  out.push_back(make_webview_group());
  out.push_back(std::make_unique<AppGroup>());
  out.push_back(make_resources_group());
  out.push_back(make_unsupported_group("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  out.push_back(make_unsupported_group("menu", {"append",
                                                "create_default",
                                                "get",
                                                "insert",
                                                "is_checked",
                                                "is_enabled",
                                                "items",
                                                "new",
                                                "popup",
                                                "prepend",
                                                "remove",
                                                "remove_at",
                                                "set_accelerator",
                                                "set_as_app_menu",
                                                "set_as_help_menu_for_nsapp",
                                                "set_as_window_menu",
                                                "set_as_windows_menu_for_nsapp",
                                                "set_checked",
                                                "set_enabled",
                                                "set_icon",
                                                "set_text",
                                                "text"}));
  // The channel group carries streamed answers; it has no command of its own yet.
  out.push_back(std::make_unique<CommandGroup>("__channel__"));
  return out;
}

}  // namespace shell
