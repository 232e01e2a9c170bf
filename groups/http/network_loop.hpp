#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "budget.hpp"
#include "cookie_store.hpp"
#include "curl_ptr.hpp"
#include "fetch_types.hpp"
#include "ownership.hpp"
#include "transfer.hpp"

namespace app::http {

// The network thread and what it shares: one multi handle that drives every
// transfer, the share that holds their cookies, names and TLS sessions, and
// the queue through which other threads hand it work.
class Core {
 public:
  using Task = std::move_only_function<void(const OnNetwork&)>;

  // Sets up the handles and loads the cookie store, before any thread runs.
  static std::expected<std::shared_ptr<Core>, std::string> make(EngineSettings settings);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Fixed once made; any thread. Any thread may wake the multi handle, and
  // curl takes the share's locks from whichever thread uses a handle.
  const EngineSettings& settings() const { return settings_; }
  CURLSH* share() const { return share_.get(); }
  // Drawn on by any thread, through each transfer's shares.
  Budget& transfers() { return transfers_; }
  Budget& bodies() { return bodies_; }

  // Any thread: hands `task` to the network thread (dropped once stopping).
  void post(Task task);
  void stop();

  // The network thread's own body; returns once stopped.
  void loop();

  // The network thread alone: what its tasks and curl's callbacks call.
  void start(const std::shared_ptr<Transfer>& t, const OnNetwork& on);
  void drop(const std::shared_ptr<Transfer>& t, const std::string& why, const OnNetwork& on);
  // Answers the send with the head and the body's new id; false when the
  // transfer is to end instead (cancelled, or the page holds no more).
  bool deliver_head(Transfer& t, const OnNetwork& on);
  // A response set a cookie: the store is written at the loop's next turn.
  void cookies_changed(const OnNetwork&) { cookies_.changed(); }

 private:
  explicit Core(EngineSettings settings) : settings_(std::move(settings)) {}

  bool run_queue(const OnNetwork& on);
  void end_overdue(const OnNetwork& on);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, const OnNetwork& on);

  // The share's lock callbacks; `user` is the Core.
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock_share(CURL*, curl_lock_data data, void* user);

  // Declared so that they go in the order curl needs: the store's handle,
  // the multi, the share, and last the locks that the share takes until it
  // goes.
  const EngineSettings settings_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  Budget transfers_{kMaxTransfers};
  Budget bodies_{kMaxHeldBodyBytes};
  CurlShare share_;
  CurlMulti multi_;
  // Loaded by `make`, then the network thread's alone.
  CookieStore cookies_;

  // Any thread posts, the network thread takes.
  struct Queue {
    std::vector<Task> tasks;
    bool stopping = false;
  };
  Guarded<Queue> queue_;

  // The network thread alone.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::chrono::steady_clock::time_point last_watch_;
};

}  // namespace app::http
