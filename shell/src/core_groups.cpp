#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace shell {

// The shell's own groups. Their commands are added where each is served.
std::vector<std::unique_ptr<CommandGroup>> make_core_groups() {
  std::vector<std::unique_ptr<CommandGroup>> out;
  for (const char* name : {"path", "event", "window", "webview", "app", "resources", "image", "menu"})
    out.push_back(std::make_unique<CommandGroup>(name));
  // The channel group carries streamed answers; it has no command of its own yet.
  out.push_back(std::make_unique<CommandGroup>("__channel__"));
  return out;
}

}  // namespace shell
