#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_context.hpp"
#include "shell/folders.hpp"

namespace shell {

class App;

// What the application needs from a platform: an event loop on the main
// thread, windows with web views, and a way to post work to the loop.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the loop until it ends; calls app.on_loop_ready() once first.
  virtual int run_loop(App& app) = 0;
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual std::expected<void, std::string> create_window(App& app, const WindowSettings& settings) = 0;
  virtual void quit(int status) = 0;

  // The platform's folders, for an application built without its own.
  virtual std::shared_ptr<const PlatformFolders> platform_folders() const = 0;
  // See Runtime::window_state and Runtime::evaluate_script.
  virtual std::optional<Json> window_state(const std::string& window_label) const = 0;
  virtual void evaluate_script(const std::string& window_label, const std::string& script) = 0;
};

}  // namespace shell
