#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "budget.hpp"
#include "cookie_store.hpp"
#include "curl_ptr.hpp"
#include "engine.hpp"
#include "transfer.hpp"

namespace app::http {

// The network thread and what it shares: one multi handle that drives every
// transfer, the share that holds their cookies, names and TLS sessions, and
// the queue through which other threads hand it work.
struct Core {
  explicit Core(EngineSettings s) : settings(std::move(s)) {}

  // Set by Engine::start before the network thread begins, never changed
  // afterwards. Any thread may wake `multi`; curl takes `share_locks` for the
  // share from whichever thread uses a handle; `cookies` is loaded by start
  // and then used by the network thread alone. Declared so that they go in
  // the order curl needs: the store's handle, the multi, the share, and last
  // the locks that the share takes until it goes.
  EngineSettings settings;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  // Drawn on by any thread, through each transfer's shares.
  Budget transfers{kMaxTransfers};
  Budget bodies{kMaxHeldBodyBytes};
  CurlShare share;
  CurlMulti multi;
  CookieStore cookies;

  // Under queue_mutex: any thread posts, the network thread takes.
  std::mutex queue_mutex;
  std::vector<std::move_only_function<void()>> queue;
  bool stopping = false;

  // The network thread alone.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::chrono::steady_clock::time_point last_watch;

  void post(std::move_only_function<void()> task);  // any thread
  void stop();                                      // any thread

  // The network thread alone.
  bool run_queue();
  void loop();
  void end_overdue();
  void start(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  void drop(const std::shared_ptr<Transfer>& t, const std::string& why);
  // Answers the send with the head and the body's new id; false when the
  // transfer is to end instead (cancelled, or the page holds no more).
  bool deliver_head(Transfer& t);
};

// The share's lock callbacks; `user` is the Core.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlock_share(CURL*, curl_lock_data data, void* user);

}  // namespace app::http
