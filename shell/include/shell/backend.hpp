#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/context.hpp"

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
};

}  // namespace shell
