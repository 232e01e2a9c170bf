#include "groups/opener/opener_group.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "groups/http/url_scope.hpp"
#include "shell/paths.hpp"
#include "shell/permission_check.hpp"
#include "shell/runtime.hpp"

namespace app::groups {

// A primary click on a link that would open a new window (or a Ctrl/Shift
// click on any link) to an address the desktop should handle goes to the
// default browser instead of navigating the program's own window.
const std::string_view kOpenerPageScript = R"js((function () {
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = event.composedPath().find(function (node) {
      return node && typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A";
    });
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    var bridge = window.__SHELL_BRIDGE__;
    if (bridge) bridge.invoke("plugin:opener|open_url", { url: url.toString() }).catch(function () {});
  });
})();)js";

namespace {

using shell::Answer;
using shell::Json;

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const Json* arguments(const shell::Call& call) {
  const Json* args = std::get_if<Json>(&call.body);
  return args && args->is_object() ? args : nullptr;
}

// An optional text argument: nothing when absent or null.
std::expected<std::optional<std::string>, std::string> optional_text(const shell::Call& call, const char* key,
                                                                     std::string_view command) {
  const Json* args = arguments(call);
  if (!args) return std::unexpected(invalid(key, command, "the arguments are not an object"));
  auto it = args->find(key);
  if (it == args->end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(invalid(key, command, fmt::format("invalid type: {}, expected a string", it->type_name())));
  return it->get<std::string>();
}

// The scheme in small letters, the rest as given: the scope's patterns and
// the desktop both read schemes without regard to case.
std::string with_small_scheme(std::string url) {
  std::size_t colon = url.find(':');
  if (colon == std::string::npos) return url;
  for (std::size_t i = 0; i < colon; ++i)
    if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] - 'A' + 'a');
  return url;
}

Answer open_url(Desktop& desktop, shell::Invocation& inv) {
  auto url = optional_text(inv.call, "url", "open_url");
  if (!url) return shell::fail(url.error());
  if (!*url) return shell::fail(invalid("url", "open_url", "command open_url missing required key url"));
  auto with = optional_text(inv.call, "with", "open_url");
  if (!with) return shell::fail(with.error());
  std::string target = with_small_scheme(**url);
  // The scope holds URL entries only, so a named program is never allowed:
  // only the desktop's default handler opens anything.
  if (*with || !http::url_in_scopes(inv.scopes, target))
    return shell::fail(fmt::format("Not allowed to open url {}{}", **url, *with ? " with " + **with : ""));
  if (auto opened = desktop.open_uri(target); !opened)
    return shell::fail(fmt::format("failed to open url {}: {}", **url, opened.error()));
  return shell::Reply::null();
}

Answer reveal_item_in_dir(Desktop& desktop, shell::Invocation& inv) {
  constexpr std::string_view cmd = "reveal_item_in_dir";
  const Json* args = arguments(inv.call);
  if (!args) return shell::fail(invalid("paths", cmd, "the arguments are not an object"));
  std::vector<std::string> paths;
  auto add = [&](const Json& value) {
    // The system stops at a NUL byte: the item it would show is not the one checked.
    if (!value.is_string() || value.get_ref<const std::string&>().find('\0') != std::string::npos) return false;
    paths.push_back(value.get<std::string>());
    return true;
  };
  if (auto it = args->find("paths"); it != args->end() && !it->is_null()) {
    if (!it->is_array()) return shell::fail(invalid("paths", cmd, "expected a list of paths"));
    for (const Json& p : *it)
      if (!add(p)) return shell::fail(invalid("paths", cmd, "expected a list of paths"));
  } else if (auto one = args->find("path"); one != args->end() && !one->is_null()) {
    if (!add(*one)) return shell::fail(invalid("path", cmd, "expected a path"));
  } else {
    return shell::fail(invalid("paths", cmd, "command reveal_item_in_dir missing required key paths"));
  }
  if (paths.empty()) return shell::fail(invalid("paths", cmd, "expected at least one path"));
  // The items are held to the file-system group's scopes, so that the answer
  // tells nothing about a path the page could not read.
  shell::Runtime* rt = inv.runtime;
  const auto& authority = rt->context().authority;
  std::vector<const shell::ScopeEntryLists*> fs_scopes;
  if (authority) fs_scopes = shell::granted_scopes(authority->table, shell::Grant{}, "fs");
  auto scope = shell::PathScope::from(fs_scopes, [rt](shell::BaseDir d) { return rt->base_dir(d); });
  for (std::string& path : paths) {
    if (!shell::paths::is_absolute(path)) return shell::fail(fmt::format("failed to reveal {}: no such item", path));
    path = shell::paths::normalize(path);
    if (!scope.allows(path)) return shell::fail(fmt::format("forbidden path: {}", path));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return shell::fail(fmt::format("failed to reveal {}: no such item", path));
  }
  if (auto shown = desktop.show_items(paths); !shown)
    return shell::fail(fmt::format("failed to reveal {}: {}", paths.front(), shown.error()));
  return shell::Reply::null();
}

}  // namespace

std::unique_ptr<shell::CommandGroup> make_opener_group() { return make_opener_group(make_gio_desktop()); }

std::unique_ptr<shell::CommandGroup> make_opener_group(std::shared_ptr<Desktop> desktop) {
  auto group = shell::make_group("opener", std::string(kOpenerPageScript));
  // Both may wait on the desktop (a launch, a D-Bus call): never on the main thread.
  group->add_command({"open_url", shell::RunsOn::Worker,
                      [desktop](shell::Invocation& inv) { inv.respond(open_url(*desktop, inv)); }});
  group->add_command({"reveal_item_in_dir", shell::RunsOn::Worker,
                      [desktop](shell::Invocation& inv) { inv.respond(reveal_item_in_dir(*desktop, inv)); }});
  return group;
}

}  // namespace app::groups
