#include "network_loop.hpp"

namespace app::http {

using shell::Responder;

namespace {

void answer_head_failure(Transfer& t, const std::string& why) {
  if (t.head_waiter) t.head_waiter(shell::fail(why));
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

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Core*>(user)->share_locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<Core*>(user)->share_locks[data].unlock(); }

void Core::post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(queue_mutex);
    if (stopping) return;
    queue.push_back(std::move(task));
  }
  curl_multi_wakeup(multi.get());
}

void Core::stop() {
  {
    std::lock_guard lock(queue_mutex);
    stopping = true;
  }
  curl_multi_wakeup(multi.get());
}

bool Core::run_queue() {
  std::vector<std::move_only_function<void()>> tasks;
  bool stop_now;
  {
    std::lock_guard lock(queue_mutex);
    tasks.swap(queue);
    stop_now = stopping;
  }
  for (auto& task : tasks) task();
  return !stop_now;
}

bool Core::deliver_head(Transfer& t) {
  Responder waiter = std::move(t.head_waiter);
  auto hold = t.hold.lock();
  if (!hold || t.cancelled) {
    t.release_request();
    if (waiter) waiter(shell::fail(kCanceled));
    return false;
  }
  // The request's id goes first, so that a page at its ceiling still gets
  // the response's; `hold` keeps the transfer alive between the two.
  t.release_request();
  auto page = t.table.lock();
  auto rid = page ? page->add(std::make_shared<FetchResponse>(FetchResponse{hold}))
                  : std::expected<std::uint32_t, std::string>(std::unexpected(std::string(kCanceled)));
  if (!rid) {
    t.cancelled = true;
    if (waiter) waiter(shell::fail(rid.error()));
    return false;
  }
  {
    std::lock_guard lock(t.mutex);
    t.response_rid = *rid;
  }
  if (waiter) waiter(shell::Reply{shell::Reply::Kind::Json, head_json(t.head, *rid)});
  return true;
}

void Core::start(const std::shared_ptr<Transfer>& t) {
  auto never_started = [&t](const std::string& why) {
    t->release_request();
    t->release_body();
    t->running.end();
    answer_head_failure(*t, why);
  };
  if (t->cancelled) return never_started(kCanceled);
  CURLMcode added = curl_multi_add_handle(multi.get(), t->easy.get());
  if (added != CURLM_OK) return never_started(curl_multi_strerror(added));
  t->in_multi = true;
  t->last_move = std::chrono::steady_clock::now();
  active.emplace(t->easy.get(), t);
}

// Ends every transfer that has moved no byte either way for the stall window,
// however long it has run; a speed limit would also end a slow upload, which
// is still a transfer that moves. A body paused while the page has not read
// it is the page's wait, not the server's. And ends every transfer whose
// answer has not ended within the answer window of its request's going, so
// that an answer trickling in holds nothing for long.
void Core::end_overdue() {
  auto now = std::chrono::steady_clock::now();
  // The loop turns at every socket event; a look every quarter second is enough.
  if (now - last_watch < std::chrono::milliseconds(250)) return;
  last_watch = now;
  std::vector<std::shared_ptr<Transfer>> stalled;
  for (auto& [easy, t] : active) {
    curl_off_t sent = 0, received = 0;
    long request_bytes = 0, header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_off_t moved = sent + received + request_bytes + header_bytes;
    bool paused;
    {
      std::lock_guard lock(t->mutex);
      paused = t->paused;
    }
    if (!t->answer_due && request_gone(easy, t->body_size)) t->answer_due = now + settings.answer_window;
    if (t->answer_due && now >= *t->answer_due) {
      stalled.push_back(t);
    } else if (moved != t->moved || paused) {
      t->moved = moved;
      t->last_move = now;
    } else if (now - t->last_move >= settings.stall_window) {
      stalled.push_back(t);
    }
  }
  for (auto& t : stalled) {
    t->errbuf[0] = 0;  // the client's own text for the code
    finish(t, CURLE_OPERATION_TIMEDOUT);
  }
}

void Core::drop(const std::shared_ptr<Transfer>& t, const std::string& why) {
  if (t->in_multi) {
    curl_multi_remove_handle(multi.get(), t->easy.get());
    t->in_multi = false;
    active.erase(t->easy.get());
  }
  t->release_request();
  t->release_body();
  t->running.end();
  answer_head_failure(*t, why);
  Responder waiter;
  {
    std::lock_guard lock(t->mutex);
    if (!t->finished) {
      t->finished = true;
      t->error = why;
    }
    t->buffer.clear();
    waiter = std::move(t->body_waiter);
  }
  if (waiter) waiter(shell::fail(why));
}

void Core::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  curl_multi_remove_handle(multi.get(), t->easy.get());
  t->in_multi = false;
  t->release_body();
  t->running.end();
  std::optional<std::string> error;
  if (code != CURLE_OK) error = t->client_error(code);
  if (!t->head_done) {
    if (!error) error = "the server sent no response head";
    t->release_request();
    answer_head_failure(*t, *error);
  }
  Responder waiter;
  std::uint32_t rid = 0;
  {
    std::lock_guard lock(t->mutex);
    t->finished = true;
    t->error = error;
    // A read waits only while nothing is kept.
    waiter = std::move(t->body_waiter);
    rid = t->response_rid;
  }
  if (waiter) {
    if (auto page = t->table.lock(); page && t->hold.lock()) page->remove(rid);
    if (error) waiter(shell::fail(*error));
    else waiter(shell::Reply::bytes(std::string_view("\x01", 1)));
  }
  active.erase(t->easy.get());  // may be the last reference: nothing of t after this
}

void Core::loop() {
  while (run_queue()) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &running)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result);
    }
    end_overdue();
    if (cookies.dirty()) cookies.save();
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  // Stopping: nothing more is sent; whoever still waits is told.
  for (auto& [easy, t] : std::unordered_map(active)) drop(t, kCanceled);
  if (cookies.dirty()) cookies.save();
}

}  // namespace app::http
