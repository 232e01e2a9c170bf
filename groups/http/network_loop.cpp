#include "network_loop.hpp"

#include "curl_options.hpp"
#include "response.hpp"

namespace app::http {

using shell::Responder;

namespace {

void answer_head_failure(Transfer::Network& net, const std::string& why) {
  if (net.head_waiter) net.head_waiter(shell::fail(why));
}

// Whether the request has left whole: its connection was made and every byte
// of its body is sent.
bool request_gone(CURL* easy, curl_off_t body_size) {
  curl_off_t connected = 0, sent = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &connected);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  return connected > 0 && sent >= body_size;
}

}  // namespace

std::expected<std::shared_ptr<Core>, std::string> Core::make(EngineSettings settings) {
  std::shared_ptr<Core> core(new Core(std::move(settings)));
  core->multi_ = CurlMulti::adopt(curl_multi_init());
  core->share_ = CurlShare::adopt(curl_share_init());
  if (!core->multi_ || !core->share_) return std::unexpected(std::string("out of memory"));
  ShareOptions share(core->share_.get());
  share(CURLSHOPT_LOCKFUNC, &lock_share)(CURLSHOPT_UNLOCKFUNC, &unlock_share)(CURLSHOPT_USERDATA, core.get());
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE)(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (auto shared = share.result(); !shared) return std::unexpected(shared.error());
  if (auto loaded = core->cookies_.load(core->share_.get(), core->settings_.cookie_file); !loaded)
    return std::unexpected(loaded.error());
  return core;
}

void Core::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Core*>(user)->share_locks_[data].lock();
}
void Core::unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Core*>(user)->share_locks_[data].unlock();
}

void Core::post(Task task) {
  {
    auto queue = queue_.lock();
    if (queue->stopping) return;
    queue->tasks.push_back(std::move(task));
  }
  curl_multi_wakeup(multi_.get());
}

void Core::stop() {
  queue_.lock()->stopping = true;
  curl_multi_wakeup(multi_.get());
}

bool Core::run_queue(const OnNetwork& on) {
  std::vector<Task> tasks;
  bool stop_now;
  {
    auto queue = queue_.lock();
    tasks.swap(queue->tasks);
    stop_now = queue->stopping;
  }
  for (auto& task : tasks) task(on);
  return !stop_now;
}

bool Core::deliver_head(Transfer& t, const OnNetwork& on) {
  auto& net = t.network(on);
  Responder waiter = std::move(net.head_waiter);
  auto hold = t.hold();
  if (!hold || t.cancelled()) {
    t.release_request(on);
    if (waiter) waiter(shell::fail(kCanceled));
    return false;
  }
  // The request's id goes first, so that a page at its ceiling still gets
  // the response's; `hold` keeps the transfer alive between the two.
  t.release_request(on);
  auto page = net.table.lock();
  auto rid = page ? page->add(std::make_shared<FetchResponse>(FetchResponse{hold}))
                  : std::expected<std::uint32_t, std::string>(std::unexpected(std::string(kCanceled)));
  if (!rid) {
    t.mark_cancelled();
    if (waiter) waiter(shell::fail(rid.error()));
    return false;
  }
  t.body()->response_rid = *rid;
  if (waiter) waiter(shell::Reply{shell::Reply::Kind::Json, head_json(net.head, *rid)});
  return true;
}

void Core::start(const std::shared_ptr<Transfer>& t, const OnNetwork& on) {
  auto& net = t->network(on);
  auto never_started = [&](const std::string& why) {
    t->release_request(on);
    t->release_body(on);
    t->leave_running_place();
    answer_head_failure(net, why);
  };
  if (t->cancelled()) return never_started(kCanceled);
  CURLMcode added = curl_multi_add_handle(multi_.get(), t->easy());
  if (added != CURLM_OK) return never_started(curl_multi_strerror(added));
  net.in_multi = true;
  net.last_move = std::chrono::steady_clock::now();
  active_.emplace(t->easy(), t);
}

// Ends every transfer that has moved no byte either way for the stall window,
// however long it has run; a speed limit would also end a slow upload, which
// is still a transfer that moves. A body paused while the page has not read
// it is the page's wait, not the server's. And ends every transfer whose
// answer has not ended within the answer window of its request's going, so
// that an answer trickling in holds nothing for long.
void Core::end_overdue(const OnNetwork& on) {
  auto now = std::chrono::steady_clock::now();
  // The loop turns at every socket event; a look every quarter second is enough.
  if (now - last_watch_ < std::chrono::milliseconds(250)) return;
  last_watch_ = now;
  std::vector<std::shared_ptr<Transfer>> overdue;
  for (auto& [easy, t] : active_) {
    auto& net = t->network(on);
    curl_off_t sent = 0, received = 0;
    long request_bytes = 0, header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_off_t moved = sent + received + request_bytes + header_bytes;
    bool paused = t->body()->paused;
    if (!net.answer_due && request_gone(easy, t->body_size())) net.answer_due = now + settings_.answer_window;
    if (net.answer_due && now >= *net.answer_due) {
      overdue.push_back(t);
    } else if (moved != net.moved || paused) {
      net.moved = moved;
      net.last_move = now;
    } else if (now - net.last_move >= settings_.stall_window) {
      overdue.push_back(t);
    }
  }
  for (auto& t : overdue) {
    t->network(on).errbuf[0] = 0;  // the client's own text for the code
    finish(t, CURLE_OPERATION_TIMEDOUT, on);
  }
}

void Core::drop(const std::shared_ptr<Transfer>& t, const std::string& why, const OnNetwork& on) {
  auto& net = t->network(on);
  if (net.in_multi) {
    curl_multi_remove_handle(multi_.get(), t->easy());
    net.in_multi = false;
    active_.erase(t->easy());
  }
  t->release_request(on);
  t->release_body(on);
  t->leave_running_place();
  answer_head_failure(net, why);
  Responder waiter;
  {
    auto body = t->body();
    if (!body->finished) {
      body->finished = true;
      body->error = why;
    }
    body->buffer.clear();
    waiter = std::move(body->waiter);
  }
  if (waiter) waiter(shell::fail(why));
}

void Core::finish(const std::shared_ptr<Transfer>& t, CURLcode code, const OnNetwork& on) {
  auto& net = t->network(on);
  curl_multi_remove_handle(multi_.get(), t->easy());
  net.in_multi = false;
  t->release_body(on);
  t->leave_running_place();
  std::optional<std::string> error;
  if (code != CURLE_OK) error = t->client_error(code, on);
  if (!net.head_done) {
    if (!error) error = "the server sent no response head";
    t->release_request(on);
    answer_head_failure(net, *error);
  }
  Responder waiter;
  std::uint32_t rid = 0;
  {
    auto body = t->body();
    body->finished = true;
    body->error = error;
    // A read waits only while nothing is kept.
    waiter = std::move(body->waiter);
    rid = body->response_rid;
  }
  if (waiter) {
    if (auto page = net.table.lock(); page && t->hold()) page->remove(rid);
    if (error) waiter(shell::fail(*error));
    else waiter(shell::Reply::bytes(std::string_view("\x01", 1)));
  }
  active_.erase(t->easy());  // may be the last reference: nothing of t after this
}

void Core::loop() {
  const OnNetwork on;
  while (run_queue(on)) {
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &running)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result, on);
    }
    end_overdue(on);
    if (cookies_.dirty()) cookies_.save();
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
  // Stopping: nothing more is sent; whoever still waits is told.
  for (auto& [easy, t] : std::unordered_map(active_)) drop(t, kCanceled, on);
  if (cookies_.dirty()) cookies_.save();
}

}  // namespace app::http
