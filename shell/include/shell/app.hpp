#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/backend.hpp"
#include "shell/app_context.hpp"
#include "shell/group.hpp"
#include "shell/runtime.hpp"
#include "shell/workers.hpp"

namespace shell {

// The window shell's own version, answered by plugin:app|shell_version.
inline constexpr std::string_view kShellVersion = "0.1.0";

// The program's own command handler: takes the calls whose names do not
// begin with "plugin:", and answers whether it took the call.
using CommandHandler = std::function<bool(Invocation&)>;

// What the check found for a call it let through: the command (none for
// the program's own handler), its name as the "invalid args" text gives it,
// and the scopes it was granted. Points into the application, which
// outlives it.
struct Admission {
  const Command* command = nullptr;
  std::string command_name;
  std::vector<const ScopeEntryLists*> scopes;
};

class App final : public Runtime {
 public:
  App(AppContext context, GroupList groups, CommandHandler handler, std::string invoke_key,
      std::shared_ptr<const PlatformFolders> folders = nullptr);
  ~App() override;

  const AppContext& context() const override { return context_; }
  void post_to_main(std::function<void()> task) override;
  void post_to_worker(std::function<void()> task) override;
  std::optional<std::filesystem::path> base_dir(BaseDir dir) const override;
  std::optional<Json> window_state(const std::string& window_label) const override;
  void evaluate_script(const std::string& window_label, const std::string& script) override;

  const GroupList& groups() const { return groups_; }

  // The page bridge with this run's invoke key, then every group's page
  // script in group order, for injection at document start into every page.
  std::string page_scripts() const;
  // The message channel's relay with this run's invoke key, for the script
  // world of the message handler.
  std::string relay_script() const;

  // The transports' first step, before they read a body: whether a call for
  // `name` carries this run's key. A call that does not is to be dropped;
  // this writes the one line on standard error (without the expected key,
  // which is a secret).
  bool accepts_key(std::string_view given, std::string_view name) const;

  // Judges a call from its name and origin alone, before its body is read:
  // the permission table, then the group and the command. Fails with the
  // text the page gets.
  std::expected<Admission, std::string> admit(const Call& call) const;

  // Starts an admitted call on the main thread: its body becomes the
  // command's argument (see ipc::parse_json_body), then the command runs
  // there or on a worker; the answer goes to `respond`.
  void start(Call call, const Admission& admission, Responder respond);

  // admit, then start; a refusal goes to `respond`.
  void dispatch(Call call, Responder respond);

  // Takes the backend's loop: records the main thread, creates the windows
  // when the loop is first ready, and returns the loop's exit status.
  int run(Backend& backend);

  // The resources of the page now loaded in a window; made on first use.
  // Main thread only.
  const std::shared_ptr<ResourceTable>& page_resources(const std::string& window_label);
  // A window's page was replaced (a reload or a navigation has committed):
  // what the page held is freed, and its calls still under way can add
  // nothing more. Main thread only.
  void on_page_load(const std::string& window_label);

  void on_loop_ready();
  // The fatal stop of a loop that cannot make its windows (no display, a
  // window or web view that cannot be created).
  [[noreturn]] void setup_failed(std::string_view error);
  void on_window_closed();

 private:
  void finish_pending(std::uint64_t id, Answer answer);

  AppContext context_;
  GroupList groups_;
  CommandHandler handler_;
  std::string invoke_key_;
  std::shared_ptr<const PlatformFolders> folders_;
  // Each window's current page load. Main thread only.
  std::map<std::string, std::shared_ptr<ResourceTable>> page_resources_;
  void close_page_resources();
  // The responders of calls handed to the workers, each of which finishes a
  // web view request: they live on the main thread, and a worker's answer
  // reaches one only through the loop. Main thread only.
  std::map<std::uint64_t, Responder> pending_;
  std::uint64_t next_pending_ = 0;
  // The running loop, for posting from any thread; null outside `run`.
  std::mutex loop_mutex_;
  Backend* loop_ = nullptr;
  // Declared after everything its tasks use, so it is joined first.
  WorkerPool workers_;
  Backend* backend_ = nullptr;  // main thread only
  std::thread::id main_thread_;
};

class Builder {
 public:
  // The shell's defaults: no groups, a handler that takes no call.
  static Builder make_default();

  GroupList& groups() { return groups_; }
  // Installs `handler`, destroying the one that was there.
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  // The platform's folders; without them the application takes the
  // backend's when it runs (groups that need a folder while they are
  // initialised need them set here).
  void set_platform_folders(std::shared_ptr<const PlatformFolders> folders) { folders_ = std::move(folders); }

  // Adds the shell's core groups (path, event, window, webview, app,
  // resources, image, menu, then the channel group) and initialises every
  // group in order. Fails with the failing group's error.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context) &&;

 private:
  GroupList groups_;
  CommandHandler handler_ = [](Invocation&) { return false; };
  std::shared_ptr<const PlatformFolders> folders_;
};

// The core groups in the order the build adds them.
std::vector<std::unique_ptr<CommandGroup>> make_core_groups();

}  // namespace shell
