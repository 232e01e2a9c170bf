#include "groups/opener/opener_group.hpp"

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

std::unique_ptr<shell::CommandGroup> make_opener_group() {
  return shell::make_group("opener", std::string(kOpenerPageScript));
}

}  // namespace app::groups
