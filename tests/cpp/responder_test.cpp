// How an answer travels back from a command: a responder that is dropped
// rejects the call, and a worker's answer finishes the call only on the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "shell_harness.hpp"

namespace {

using shell::Json;

constexpr const char* kDropped = "the command ended without an answer";

// The answers one call got, and the threads they arrived on. Shared with the
// call, which may outlive a failed test.
struct Seen : std::enable_shared_from_this<Seen> {
  std::mutex mutex;
  std::vector<std::pair<shell::Answer, std::thread::id>> answers;
  std::promise<void> first_promise;
  std::future<void> first_future = first_promise.get_future();

  // Whether the first answer came within a few seconds (a lost call never does).
  bool answered() { return first_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

  shell::Responder responder() {
    return shell::Responder([self = shared_from_this()](shell::Answer a) {
      std::lock_guard lock(self->mutex);
      self->answers.emplace_back(std::move(a), std::this_thread::get_id());
      if (self->answers.size() == 1) self->first_promise.set_value();
    });
  }
};

// An application whose `probe` group's commands keep, drop or answer their
// responder as a test tells them, on the loop and on the workers.
class Probe {
 public:
  Probe() {
    auto group = std::make_unique<shell::CommandGroup>("probe");
    group->add_command({"main_drops", shell::RunsOn::Main, [](shell::Invocation&) {}});
    group->add_command({"worker_drops", shell::RunsOn::Worker, [](shell::Invocation&) {}});
    group->add_command({"main_answers_twice", shell::RunsOn::Main, [](shell::Invocation& inv) {
                          inv.respond(shell::Reply::json(1));
                          inv.respond(shell::Reply::json(2));
                        }});
    // Holds its call until `release`, then answers it.
    group->add_command({"worker_waits", shell::RunsOn::Worker, [this](shell::Invocation& inv) {
                          release_.get_future().wait();
                          inv.respond(shell::Reply::json("late"));
                          answered_.set_value();
                        }});
    shell::Builder builder = shell::Builder::make_default();
    builder.groups().add(std::move(group));
    // The program's handler takes `greet_drops` and never answers it.
    builder.set_command_handler([](shell::Invocation& inv) { return inv.call.name == "greet_drops"; });
    shell::AppContext context = app::build_context(test_support::program_assets());
    auto authority = std::make_shared<shell::PermissionAuthority>(*context.authority);
    shell::AllowedCommand grant = authority->table.allowedCommands.at("plugin:path|join").front();
    for (const auto& c : builder.groups().find("probe")->commands())
      authority->table.allowedCommands["plugin:probe|" + c.name] = {grant};
    context.authority = authority;
    auto built = std::move(builder).build(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    app_ = std::move(*built);
    loop_ = std::thread([this] { app_->run(backend_); });
    loop_id_ = loop_.get_id();
  }
  ~Probe() {
    end_loop();
    if (!released_) release();
    app_.reset();
  }

  std::shared_ptr<Seen> call(std::string name) {
    auto seen = std::make_shared<Seen>();
    shell::Call c{std::move(name), Json::object(), {}, {"main", "main", test_support::kLocalPage}};
    backend_.post_to_main(
        [this, c = std::move(c), r = std::make_shared<shell::Responder>(seen->responder())]() mutable {
          app_->dispatch(std::move(c), std::move(*r));
        });
    return seen;
  }
  void end_loop() {
    if (!loop_.joinable()) return;
    backend_.quit(0);
    loop_.join();
  }
  void release() {
    released_ = true;
    release_.set_value();
  }
  void wait_answered() { answered_.get_future().wait(); }
  std::thread::id loop_thread() const { return loop_id_; }

 private:
  test_support::LoopBackend backend_;
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
  std::thread::id loop_id_;
  std::promise<void> release_, answered_;
  bool released_ = false;
};

std::string error_text(const shell::Answer& a) { return a ? "(answered)" : a.error().get<std::string>(); }

TEST(Responder, ACallIsAnsweredOnceAndADroppedOneIsRejected) {
  struct Case {
    const char* name;
    const char* error;  // nullptr: the first answer, 1, reaches the page
  } cases[] = {
      {"plugin:probe|main_drops", kDropped},
      {"plugin:probe|worker_drops", kDropped},
      {"greet_drops", kDropped},
      {"plugin:probe|main_answers_twice", nullptr},
  };
  Probe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = probe.call(c.name);
    ASSERT_TRUE(seen->answered());
    // A second answer would have been given by now, on the loop.
    ASSERT_TRUE(probe.call("plugin:probe|main_drops")->answered());
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->answers.size(), 1u);
    const auto& [answer, thread] = seen->answers.front();
    EXPECT_EQ(thread, probe.loop_thread());
    if (c.error) EXPECT_EQ(error_text(answer), c.error);
    else EXPECT_EQ(answer ? answer->data : error_text(answer), "1");
  }
}

TEST(Responder, AWorkerCallOpenWhenTheLoopEndsIsRejectedOnTheLoopThreadOnly) {
  Probe probe;
  auto seen = probe.call("plugin:probe|worker_waits");
  // Once a later call is answered, this one is with its worker; the loop
  // then ends under it.
  ASSERT_TRUE(probe.call("plugin:probe|main_drops")->answered());
  probe.end_loop();
  {
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->answers.size(), 1u);
    EXPECT_EQ(error_text(seen->answers[0].first), kDropped);
    EXPECT_EQ(seen->answers[0].second, probe.loop_thread());
  }
  // The worker's late answer has no loop to go to, and touches nothing.
  probe.release();
  probe.wait_answered();
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->answers.size(), 1u);
}

}  // namespace
