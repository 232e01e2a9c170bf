#include "groups/opener/opener_group.hpp"

#include <fmt/format.h>
#include <string>
#include <vector>

#include "shell/args.hpp"
#include "shell/errors.hpp"
#include "shell/paths.hpp"
#include "shell/permission_check.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"
#include "shell/url_scope.hpp"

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

// The scheme in small letters, the rest as given: the scope's patterns and
// the desktop both read schemes without regard to case.
std::string with_small_scheme(std::string url) {
  std::size_t colon = url.find(':');
  if (colon == std::string::npos) return url;
  for (std::size_t i = 0; i < colon; ++i) url[i] = shell::ascii_lower(url[i]);
  return url;
}

Answer open_url(Desktop& desktop, shell::Invocation& inv) {
  shell::Args args(inv.call, "open_url");
  auto url = args.text("url");
  if (!url) return shell::fail(url.error());
  auto with = args.optional_text("with");
  if (!with) return shell::fail(with.error());
  std::string target = with_small_scheme(*url);
  // The scope holds URL entries only, so a named program is never allowed:
  // only the desktop's default handler opens anything.
  if (*with || !shell::url_in_scopes(inv.scopes, target)) return shell::fail(shell::url_not_openable(*url, *with));
  if (auto opened = desktop.open_uri(target); !opened)
    return shell::fail(fmt::format("failed to open url {}: {}", *url, opened.error()));
  return shell::Reply::null();
}

Answer reveal_item_in_dir(Desktop& desktop, shell::PathScopeCache& scopes, shell::Invocation& inv) {
  shell::Args args(inv.call, "reveal_item_in_dir");
  std::vector<std::string> paths;
  auto add = [&](const Json& value) {
    // The system stops at a NUL byte: the item it would show is not the one checked.
    if (!value.is_string() || value.get_ref<const std::string&>().find('\0') != std::string::npos) return false;
    paths.push_back(value.get<std::string>());
    return true;
  };
  if (const Json* list = args.find("paths")) {
    if (!list->is_array()) return shell::fail(args.invalid("paths", "expected a list of paths"));
    for (const Json& p : *list)
      if (!add(p)) return shell::fail(args.invalid("paths", "expected a list of paths"));
  } else if (const Json* one = args.find("path")) {
    if (!add(*one)) return shell::fail(args.invalid("path", "expected a path"));
  } else {
    auto given = args.required("paths");  // present only as null
    return shell::fail(given ? args.wrong_type("paths", **given, "a sequence") : given.error());
  }
  if (paths.empty()) return shell::fail(args.invalid("paths", "expected at least one path"));
  // The items are held to the file-system group's scopes, so that the answer
  // tells nothing about a path the page could not read.
  shell::Runtime* rt = inv.runtime;
  const auto& authority = rt->context().authority;
  std::vector<const shell::ScopeEntryLists*> fs_scopes;
  if (authority) fs_scopes = shell::granted_scopes(authority->table, shell::Grant{}, "fs");
  auto scope = scopes.get(fs_scopes, [rt](shell::BaseDir d) { return rt->base_dir(d); });
  for (std::string& path : paths) {
    if (!shell::paths::is_absolute(path)) return shell::fail(fmt::format("failed to reveal {}: no such item", path));
    path = shell::paths::normalize(path);
    auto item = scope->open(path, shell::OpenFor::Looking);
    if (!item && item.error().forbidden) return shell::fail(shell::forbidden_path(path));
    auto place = item ? shell::PathScope::place_of(*item) : std::nullopt;
    if (!place) return shell::fail(fmt::format("failed to reveal {}: no such item", path));
    // The desktop is given the place that was checked, not a path that may
    // lead elsewhere by the time it looks.
    path = std::move(*place);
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
  group->add_command(
      {"open_url", shell::RunsOn::Worker, [desktop](shell::Invocation& inv) { inv.respond(open_url(*desktop, inv)); }});
  // The file-system scopes that items are held to, built once.
  auto scopes = std::make_shared<shell::PathScopeCache>();
  group->add_command({"reveal_item_in_dir", shell::RunsOn::Worker, [desktop, scopes](shell::Invocation& inv) {
                        inv.respond(reveal_item_in_dir(*desktop, *scopes, inv));
                      }});
  return group;
}

}  // namespace app::groups
