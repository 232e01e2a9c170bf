#pragma once

// Helpers of the HTTP and opener group tests: a runtime for calling commands
// directly, the scopes of the built-in table, and the loopback test server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/group.hpp"
#include "shell/permissions.hpp"
#include "shell/runtime.hpp"
#include "src/context/build_context.hpp"

namespace test_support {

using shell::Json;

class TestRuntime final : public shell::Runtime {
 public:
  TestRuntime() { context_.config.identifier = app::kIdentifier; }
  const shell::AppContext& context() const override { return context_; }
  // The resources of the page now loaded.
  const std::shared_ptr<shell::ResourceTable>& resources() { return resources_; }
  // The page is loaded again: what it held is let go.
  void reload() { std::exchange(resources_, std::make_shared<shell::ResourceTable>())->close(); }
  void post_to_main(std::function<void()> task) override { task(); }
  void post_to_worker(std::function<void()> task) override { task(); }
  std::optional<std::filesystem::path> base_dir(shell::BaseDir) const override { return std::nullopt; }
  std::optional<Json> window_state(const std::string&) const override { return std::nullopt; }
  void evaluate_script(const std::string&, const std::string&) override {}

 private:
  shell::AppContext context_;
  std::shared_ptr<shell::ResourceTable> resources_ = std::make_shared<shell::ResourceTable>();
};

inline shell::ScopeEntryLists url_scope(std::vector<std::string> allow) {
  shell::ScopeEntryLists lists;
  for (auto& pattern : allow) lists.allowEntries.push_back(Json{{"url", pattern}});
  return lists;
}

// Scope number 3 of the built-in table, which every HTTP command carries.
inline const shell::ScopeEntryLists& http_scope() {
  static const auto scope = url_scope({"http://localhost:3000/**", "http://127.0.0.1:3000/**", "https://**"});
  return scope;
}

// The opener group's global scope.
inline const shell::ScopeEntryLists& opener_scope() {
  static const auto scope = url_scope({"mailto:*", "tel:*", "http://*", "https://*"});
  return scope;
}

inline constexpr const char* kPageUrl = "app://localhost/index.html";

// Calls one command directly with a whole call, as the shell's dispatch
// hands it over after its checks, and gives the pending answer.
inline std::future<shell::Answer> start_call(shell::CommandGroup& group, TestRuntime& runtime,
                                             const std::string& command, shell::Call call,
                                             std::vector<const shell::ScopeEntryLists*> scopes) {
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  const shell::Command* found = group.find(command);
  if (!found) {
    promise->set_value(shell::fail("no such command " + command));
    return future;
  }
  shell::Invocation inv{std::move(call),
                        shell::Responder([promise](shell::Answer a) { promise->set_value(std::move(a)); }), &runtime,
                        std::move(scopes), runtime.resources()};
  found->run(inv);
  return future;
}

// The same for a call made of its body and headers, from the page's own URL.
inline std::future<shell::Answer> start_call(shell::CommandGroup& group, TestRuntime& runtime,
                                             const std::string& command, shell::Body body,
                                             std::vector<const shell::ScopeEntryLists*> scopes,
                                             shell::Headers headers = {}) {
  return start_call(group, runtime, command,
                    shell::Call{"plugin:" + group.name() + "|" + command, std::move(body), std::move(headers),
                                shell::CallOrigin{"main", "main", kPageUrl}},
                    std::move(scopes));
}

// Waits for an answer; a call that never answers fails the test instead of
// hanging it.
inline shell::Answer await(std::future<shell::Answer>& future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the command did not answer";
    return shell::fail("no answer");
  }
  return future.get();
}

inline std::string error_text(const shell::Answer& a) {
  return a ? std::string("(no error: " + a->data + ")")
           : (a.error().is_string() ? a.error().get<std::string>() : a.error().dump());
}

// A child process running the loopback server script with `args`; it ends
// when this process closes its input or dies.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    std::string script = std::filesystem::path(__FILE__).parent_path() / "server.mjs";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<std::string> argv_s{"node", script};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    FILE* from = fdopen(out[0], "r");
    char line[128] = {0};
    if (from && std::fgets(line, sizeof line, from)) {
      unsigned p = 0;
      if (std::sscanf(line, "listening %u", &p) == 1) port_ = static_cast<std::uint16_t>(p);
    }
    if (from) std::fclose(from);
  }
  ~ServerProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // 0 when the server did not start (the port was taken, say).
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t port_ = 0;
};

// The one plain-HTTP server on 127.0.0.1:3000 of this test process, started
// on first use and shared by every test that needs it.
inline ServerProcess& port3000_server() {
  static ServerProcess server({"--port", "3000"});
  return server;
}

// A loopback port that takes connections and never says a word: the kernel
// completes each handshake into the listen queue, nothing accepts. With
// `fill` one connection of its own fills a queue of one, so that further
// connection attempts get no answer at all (their SYNs are dropped).
class SilentListener {
 public:
  explicit SilentListener(bool fill = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, fill ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    if (fill) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port_ = 0;
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }  // 0: could not listen
  // How many connections reached it so far (taken off the queue by this call).
  int take_connections() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens: a connection there is refused.
inline std::uint16_t closed_port() {
  SilentListener taken;
  return taken.port();  // free again once `taken` is gone
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "http-group-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
