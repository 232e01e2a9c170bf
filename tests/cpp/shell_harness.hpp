/*
 * Harness builds the application in its constructor, then starts a thread that runs it on a
 * LoopBackend, whose queue serves as the main thread. Each call posts a dispatch to that queue and
 * blocks the test thread until the call's responder answers. Construction must therefore finish
 * before any call, and the destructor stops and joins the loop before the application is freed.
 * FakeFolders puts each platform folder under the same temporary root that Harness removes at the
 * end, and a test can make any folder report as missing.
 */
#pragma once

// A whole application in a test: the program's context and groups, the
// shell's core groups, folders under a temporary root, and a loop thread that
// stands in for the main thread. Calls are made from the test's thread and
// answered synchronously.

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "groups/fs/fs_group.hpp"
#include "shell/app.hpp"
#include "harness_program.hpp"
#include "src/context/build_context.hpp"

namespace test_support {

namespace fs = std::filesystem;

// The platform's folders, each a sub-folder of one root (made on demand).
class FakeFolders final : public shell::PlatformFolders {
 public:
  explicit FakeFolders(fs::path root) : root_(std::move(root)) {}
  // A folder marked missing gives nullopt. LocalData and Data share root/data. Every other folder
  // is named after its enum's integer value, so a BaseDir whose value is 3 maps to root/folder-3.
  // Nothing is created on disk here.
  std::optional<fs::path> folder(shell::BaseDir dir) const override {
    if (missing_.contains(dir)) return std::nullopt;
    if (dir == shell::BaseDir::LocalData || dir == shell::BaseDir::Data) return root_ / "data";
    return root_ / fmt::format("folder-{}", static_cast<int>(dir));
  }
  // There is no way to undo this; the folder stays missing for the life of the object.
  void remove(shell::BaseDir dir) { missing_[dir] = true; }

 private:
  fs::path root_;
  std::map<shell::BaseDir, bool> missing_;
};

class LoopBackend final : public shell::Backend {
 public:
  // Tasks run one at a time, oldest first, with the lock released so a task can post further tasks
  // without deadlocking. The loop returns 0 only when stopping is set and the queue is empty, so
  // tasks posted before quit still run.
  int run_loop(shell::App&) override {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return 0;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  // Any thread may post; the waiting loop is woken after the lock is released.
  void post_to_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  // Always reports success without making a window, so a build that opens windows can finish.
  std::expected<void, std::string> create_window(shell::App&, const shell::WindowSettings&) override { return {}; }
  // The exit code is ignored; run_loop drains the queue and returns 0.
  void quit(int) override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
  }
  // Returns no folders; the Harness supplies its FakeFolders through the builder instead.
  std::shared_ptr<const shell::PlatformFolders> platform_folders() const override { return nullptr; }
  // Only the label "main" is known, and it always returns the same fixed title, size and label
  // list.
  std::optional<shell::Json> window_state(const std::string& label) const override {
    if (label != "main") return std::nullopt;
    return shell::Json{{"title", "T"}, {"innerSize", {{"width", 10}, {"height", 20}}}, {"allLabels", {"main"}}};
  }
  // Each script is appended with its window label in the order it is evaluated.
  void evaluate_script(const std::string& label, const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts.emplace_back(label, script);
  }
  std::vector<std::pair<std::string, std::string>> scripts;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

inline const char* kLocalPage = "app://localhost/index.html";

class Harness {
 public:
  // `extra` groups are added after the fs group; `adjust` may change the
  // program's context (its permission table, say) before the build.
  explicit Harness(std::vector<std::unique_ptr<shell::CommandGroup>> extra = {},
                   const std::function<void(shell::AppContext&)>& adjust = {})
      : root_(make_root()), folders_(std::make_shared<FakeFolders>(root_)) {
    // The fs group is added first and the extra groups after it. Because GroupList keeps only the
    // last copy of a name, at the end, an extra group with an already-used name replaces the
    // earlier one.
    shell::Builder builder = shell::Builder::make_default();
    builder.groups().add(app::groups::make_fs_group());
    for (auto& group : extra) builder.groups().add(std::move(group));
    builder.set_command_handler(program_handler());
    builder.set_platform_folders(folders_);
    shell::AppContext context = app::build_context(program_assets());
    // The adjust function sees the built context before the application takes ownership of it, so
    // it can swap in a different authority or table.
    if (adjust) adjust(context);
    auto built = std::move(builder).build(std::move(context));
    // A failed build throws with the build's error text before any loop thread starts.
    if (!built) throw std::runtime_error(built.error());
    app_ = std::move(*built);
    loop_ = std::thread([this] { app_->run(backend_); });
  }
  // Quit comes first so run_loop can return and the join can finish. The application is reset only
  // after the join, so no queued task can touch it once it is freed. Failures to remove the folder
  // are ignored.
  ~Harness() {
    backend_.quit(0);
    loop_.join();
    app_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Must not be called from the loop thread: it blocks on a task that only that thread would run.
  // A command that drops its responder still ends the wait, because the dropped responder rejects
  // the call.
  shell::Answer call(std::string name, shell::Body body = shell::Json::object(), shell::Headers headers = {},
                     shell::CallOrigin origin = {"main", "main", kLocalPage}) {
    // The promise is held through a shared_ptr because std::function needs a copyable lambda and
    // std::promise can only be moved.
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    auto done = answer->get_future();
    shell::Call c{std::move(name), std::move(body), std::move(headers), std::move(origin)};
    backend_.post_to_main([this, c = std::move(c), answer]() mutable {
      app_->dispatch(std::move(c), shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); }));
    });
    return done.get();
  }

  // The answer's error text, or "" when the call succeeded.
  std::string error_of(const shell::Answer& a) const { return a ? "" : a.error().get<std::string>(); }

  const fs::path& root() const { return root_; }
  // Matches where FakeFolders puts LocalData and Data, so paths built here point at the folders
  // the fs group sees.
  fs::path local_data() const { return root_ / "data"; }
  fs::path app_local_data() const { return local_data() / app::kIdentifier; }
  fs::path replays() const { return local_data() / "Brenn" / "Saved" / "Demos"; }
  FakeFolders& folders() { return *folders_; }
  shell::App& app() { return *app_; }
  LoopBackend& backend() { return backend_; }

 private:
  // Each try names a folder after a random 32-bit value in eight hex digits, for example 0x1a2b
  // becomes shell-test-00001a2b. create_directory returns false when the folder already exists, so
  // a clash tries again, up to 100 times.
  static fs::path make_root() {
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
      fs::path root = fs::temp_directory_path() / fmt::format("shell-test-{:08x}", random());
      if (fs::create_directory(root)) return root;
    }
    throw std::runtime_error("no fresh temporary folder");
  }

  fs::path root_;
  std::shared_ptr<FakeFolders> folders_;
  LoopBackend backend_;
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
};

// Only valid for an answer that holds a value; it parses the reply's data text as JSON.
inline shell::Json json_of(const shell::Answer& a) { return shell::Json::parse(a->data); }

}  // namespace test_support
