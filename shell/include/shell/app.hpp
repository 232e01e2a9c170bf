#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/group.hpp"
#include "shell/runtime.hpp"
#include "shell/workers.hpp"

namespace shell {

// The program's own command handler: takes the calls whose names do not
// begin with "plugin:", and answers whether it took the call.
using CommandHandler = std::function<bool(Invocation&)>;

class App final : public Runtime {
 public:
  App(AppContext context, GroupList groups, CommandHandler handler);
  ~App() override;

  const AppContext& context() const override { return context_; }
  ResourceTable& resources() override { return resources_; }
  void post_to_main(std::function<void()> task) override;
  void post_to_worker(std::function<void()> task) override;

  const GroupList& groups() const { return groups_; }

  // Every group's page script, in group order, for injection at document
  // start into every page.
  std::string page_scripts() const;

  // Routes one call received on the main thread to its group or to the
  // program's handler and starts it; the answer goes to `respond`.
  void dispatch(Call call, Responder respond);

  // Takes the backend's loop: records the main thread, creates the windows
  // when the loop is first ready, and returns the loop's exit status.
  int run(Backend& backend);

  void on_loop_ready();
  void on_window_closed();

 private:
  AppContext context_;
  GroupList groups_;
  CommandHandler handler_;
  ResourceTable resources_;
  WorkerPool workers_;
  Backend* backend_ = nullptr;
  std::thread::id main_thread_;
};

class Builder {
 public:
  // The shell's defaults: no groups, a handler that takes no call.
  static Builder make_default();

  GroupList& groups() { return groups_; }
  // Installs `handler`, destroying the one that was there.
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // Adds the shell's core groups (path, event, window, webview, app,
  // resources, image, menu, then the channel group) and initialises every
  // group in order. Fails with the failing group's error.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context) &&;

 private:
  GroupList groups_;
  CommandHandler handler_ = [](Invocation&) { return false; };
};

// The core groups in the order the build adds them.
std::vector<std::unique_ptr<CommandGroup>> make_core_groups();

}  // namespace shell
