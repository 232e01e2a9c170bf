#include "groups/http/engine.hpp"

#include "groups/http/byte_string.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>

#include "shell/atomic_write.hpp"
#include "shell/errors.hpp"
#include "shell/text.hpp"

namespace app::http {

using shell::Responder;

namespace {

constexpr const char* kCanceled = "Request canceled";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

shell::Answer failure(std::string text) { return shell::fail(std::move(text)); }

}  // namespace

// One request and its response. Each field says who writes it and who reads
// it. "Before publication" means written by the worker that prepares the
// transfer (or sends it), before the transfer reaches another thread through
// the engine's queue, whose lock orders those writes before every later read.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<Core> owner) : core(std::move(owner)) { errbuf[0] = 0; }
  ~Transfer() {
    // Only reached once the handle is out of the multi handle.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Before publication; read-only afterwards, on any thread.
  std::shared_ptr<Core> core;  // keeps the shared cookie store alive
  CURL* easy = nullptr;        // null for an answer the host made itself
  curl_slist* header_list = nullptr;
  bool follows = true;
  long max_redirects = kMaxRedirects;
  UrlScope scope;
  std::weak_ptr<TransferHold> hold;  // locking it is safe from any thread

  // Any thread.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sent{false};

  // Before publication, then the network thread alone: curl reads the body
  // while it sends and writes the error buffer; the body is let go at the
  // transfer's end.
  shell::Bytes body;
  char errbuf[CURL_ERROR_SIZE];

  // The network thread alone (the send hands them over through the queue;
  // a host-made answer sets `head` and `head_done` before publication).
  shell::ResourceTable* table = nullptr;
  std::uint32_t request_rid = 0;  // 0 once the request's id is released
  Responder head_waiter;
  ResponseHead head;
  bool head_done = false;
  std::string location;  // the current answer's first non-empty Location
  std::optional<std::string> refused;  // a redirect target outside the scope
  bool in_multi = false;
  curl_off_t moved = 0;  // bytes sent and received so far, headers included
  std::chrono::steady_clock::time_point last_move;

  // Under `mutex`: the network thread and the workers that read the body.
  // (A host-made answer fills `buffer` and `finished` before publication.)
  std::mutex mutex;
  std::string buffer;
  bool paused = false;
  bool finished = false;
  std::optional<std::string> error;
  Responder body_waiter;
  std::uint32_t response_rid = 0;

  std::string client_error(CURLcode code) const {
    if (refused) return fmt::format("url not allowed on the configured scope: {}", *refused);
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }

  // The request's id goes at the end of its send, answered or not.
  void release_request() {
    if (table && request_rid) table->remove(std::exchange(request_rid, 0));
  }
  // Only once curl has let go of the handle: until then it may still send
  // from the body (a server may answer before the upload ends).
  void release_body() { shell::Bytes().swap(body); }
};

struct Core {
  explicit Core(EngineSettings s) : settings(std::move(s)) {}
  ~Core() {
    if (store) curl_easy_cleanup(store);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  // Set by Engine::start before the network thread begins, never changed
  // afterwards. Any thread may wake `multi`; curl takes `share_locks` for the
  // share from whichever thread uses a handle; `store` is used by start and
  // then by the network thread alone.
  EngineSettings settings;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  CURL* store = nullptr;  // reads and loads the shared cookie store
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Under queue_mutex: any thread posts, the network thread takes.
  std::mutex queue_mutex;
  std::vector<std::move_only_function<void()>> queue;
  bool stopping = false;

  // The network thread alone (`saved_cookies` is first set by start, before
  // the thread begins).
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  bool cookies_dirty = false;
  std::string saved_cookies;
  std::chrono::steady_clock::time_point last_watch;

  void post(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(queue_mutex);
      if (stopping) return;
      queue.push_back(std::move(task));
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(queue_mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  bool run_queue() {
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

  void loop();
  void end_stalled();
  void start(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  void drop(const std::shared_ptr<Transfer>& t, const std::string& why);
  void deliver_head(Transfer& t);
  void save_cookies();
  std::string cookie_text();
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Core*>(user)->share_locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<Core*>(user)->share_locks[data].unlock(); }

void answer_head_failure(Transfer& t, const std::string& why) {
  if (t.head_waiter) t.head_waiter(failure(why));
}

// Judges a redirect that curl is about to follow, before it connects there.
// False (and the target kept for the failure text) when the scope refuses it.
bool redirect_allowed(Transfer& t) {
  long hops = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &hops);
  // Past the limit curl follows nothing and fails with its own text.
  if (hops >= t.max_redirects) return true;
  char* base = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &base);
  // Resolved as curl resolves a redirect, so the scope judges where it goes.
  auto target = curl_url_text(t.location, CURLU_URLENCODE | CURLU_ALLOW_SPACE, base ? base : "");
  if (target && t.scope.allows(*target)) return true;
  t.refused = target.value_or(t.location);
  return false;
}

// Curl's last word before a request leaves, on every hop: the URL it is
// about to request must pass the scope, whatever the header callback found.
int on_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url && t->scope.allows(url)) return CURL_PREREQFUNC_OK;
  t->refused = url ? url : "";
  return CURL_PREREQFUNC_ABORT;
}

// Curl's header callback: collects the final response's head, skipping
// informational answers and the redirects that curl follows.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->head = ResponseHead{};
    t->location.clear();
    std::size_t code_at = line.find(' ');
    std::size_t reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
    if (reason_at != std::string_view::npos) t->head.statusText = bytes_to_text(trim(line.substr(reason_at + 1)));
  } else if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    if (code >= 300 && code < 400 && !t->location.empty() && t->follows)
      return redirect_allowed(*t) ? len : 0;  // 0 ends the transfer
    t->head.status = code;
    // HTTP/2 and later carry no reason phrase, so the status's own is given;
    // an HTTP/1 answer's phrase stays as the server sent it, empty included.
    long version = 0;
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
    if (version >= CURL_HTTP_VERSION_2_0) t->head.statusText = std::string(canonical_reason(code));
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) t->head.url = url;
    long hops = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &hops);
    t->head.redirected = hops > 0;
    t->head_done = true;
    t->core->deliver_head(*t);
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->head.headers.empty()) {
      auto& value = t->head.headers.back().second;
      value += ' ';
      value += bytes_to_text(trim(line));
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Each byte goes to the page as the character of its value, as the web
    // view's own fetch hands it over: a Latin-1 value is never lost.
    std::string name = bytes_to_text(shell::ascii_lower(trim(line.substr(0, colon))));
    std::string_view value = trim(line.substr(colon + 1));
    // The redirect is judged on the bytes that curl follows.
    if (name == "location" && t->location.empty()) t->location = std::string(value);
    if (name == "set-cookie") t->core->cookies_dirty = true;
    t->head.headers.emplace_back(std::move(name), bytes_to_text(value));
  }
  return len;
}

// Curl's write callback: hands the chunk to a waiting read, or keeps it,
// pausing the transfer while the kept part is full.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::unique_lock lock(t->mutex);
  if (t->body_waiter && t->buffer.empty()) {
    Responder waiter = std::move(t->body_waiter);
    lock.unlock();
    std::string chunk;
    chunk.reserve(len + 1);
    chunk.append(data, len).push_back('\0');
    waiter(shell::Reply{shell::Reply::Kind::Bytes, std::move(chunk)});
    return len;
  }
  if (!t->buffer.empty() && t->buffer.size() + len > kBodyBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, len);
  return len;
}

}  // namespace

void Core::deliver_head(Transfer& t) {
  Responder waiter = std::move(t.head_waiter);
  auto hold = t.hold.lock();
  if (!hold || t.cancelled) {
    t.release_request();
    if (waiter) waiter(failure(kCanceled));
    return;
  }
  // The response resource takes over the hold before the request's id goes,
  // so the transfer lives on.
  auto response = std::make_shared<FetchResponse>(FetchResponse{hold});
  std::uint32_t rid = t.table->add(response);
  {
    std::lock_guard lock(t.mutex);
    t.response_rid = rid;
  }
  t.release_request();
  if (waiter) waiter(shell::Reply{shell::Reply::Kind::Json, head_json(t.head, rid)});
}

void Core::start(const std::shared_ptr<Transfer>& t) {
  if (t->cancelled) {
    t->release_request();
    t->release_body();
    answer_head_failure(*t, kCanceled);
    return;
  }
  CURLMcode added = curl_multi_add_handle(multi, t->easy);
  if (added != CURLM_OK) {
    t->release_request();
    t->release_body();
    answer_head_failure(*t, curl_multi_strerror(added));
    return;
  }
  t->in_multi = true;
  t->last_move = std::chrono::steady_clock::now();
  active.emplace(t->easy, t);
}

// Ends every transfer that has moved no byte either way for the stall window,
// however long it has run; a speed limit would also end a slow trickle, which
// is still a transfer that moves. A body paused while the page has not read
// it is the page's wait, not the server's.
void Core::end_stalled() {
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
    if (moved != t->moved || paused) {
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
    curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
    active.erase(t->easy);
  }
  t->release_request();
  t->release_body();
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
  if (waiter) waiter(failure(why));
}

void Core::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  curl_multi_remove_handle(multi, t->easy);
  t->in_multi = false;
  t->release_body();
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
    if (t->hold.lock()) t->table->remove(rid);
    if (error) waiter(failure(*error));
    else waiter(shell::Reply::bytes(std::string_view("\x01", 1)));
  }
  active.erase(t->easy);  // may be the last reference: nothing of t after this
}

std::string Core::cookie_text() {
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(store, CURLINFO_COOKIELIST, &cookies);
  std::string text = "# Cookies of the HTTP group; written by the program.\n";
  for (curl_slist* c = cookies; c; c = c->next) {
    text += c->data;
    text += '\n';
  }
  curl_slist_free_all(cookies);
  return text;
}

void Core::save_cookies() {
  cookies_dirty = false;
  std::string text = cookie_text();
  if (text == saved_cookies) return;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Cookies can be credentials: a new store is the user's alone.
  if (auto written = shell::write_whole_file(settings.cookie_file.string(), bytes, 0600); !written) {
    // No page call is waiting for this; the old file stays whole.
    std::fprintf(stderr, "failed to write the cookie store %s: %s\n", settings.cookie_file.c_str(),
                 std::strerror(written.error().error));
    return;
  }
  saved_cookies = std::move(text);
}

void Core::loop() {
  while (run_queue()) {
    int running = 0;
    curl_multi_perform(multi, &running);
    while (CURLMsg* msg = curl_multi_info_read(multi, &running)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result);
    }
    end_stalled();
    if (cookies_dirty) save_cookies();
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Stopping: nothing more is sent; whoever still waits is told.
  for (auto& [easy, t] : std::unordered_map(active)) drop(t, kCanceled);
  if (cookies_dirty) save_cookies();
}

TransferHold::TransferHold(std::shared_ptr<Core> c, std::shared_ptr<Transfer> t)
    : core(std::move(c)), transfer(std::move(t)) {}

TransferHold::~TransferHold() {
  // The page can no longer reach the transfer: stop it on the network thread.
  transfer->cancelled = true;
  core->post([core = core.get(), t = transfer] { core->drop(t, kCanceled); });
}

Engine::Engine(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Engine::~Engine() {
  core_->stop();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::start(EngineSettings settings) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto core = std::make_shared<Core>(std::move(settings));
  core->multi = curl_multi_init();
  core->share = curl_share_init();
  core->store = curl_easy_init();
  if (!core->multi || !core->share || !core->store) return std::unexpected(std::string("out of memory"));
  curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &lock_share);
  curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
  curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get());
  curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_easy_setopt(core->store, CURLOPT_SHARE, core->share);
  curl_easy_setopt(core->store, CURLOPT_COOKIEFILE, "");

  // Load the store line by line: curl takes each saved line as it wrote it.
  std::FILE* file = std::fopen(core->settings.cookie_file.c_str(), "re");
  if (!file)
    return std::unexpected(
        fmt::format("failed to open {}: {}", core->settings.cookie_file.string(), std::strerror(errno)));
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) text.append(chunk, n);
  bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) return std::unexpected(fmt::format("failed to read {}", core->settings.cookie_file.string()));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) continue;
    curl_easy_setopt(core->store, CURLOPT_COOKIELIST, line.c_str());
  }
  core->saved_cookies = core->cookie_text();

  std::unique_ptr<Engine> engine(new Engine(core));
  // The thread holds the core too: whoever lets go last frees it.
  engine->thread_ = std::thread([core] { core->loop(); });
  return engine;
}

std::expected<std::shared_ptr<FetchRequest>, std::string> Engine::prepare(RequestPlan plan) {
  auto t = std::make_shared<Transfer>(core_);
  t->easy = curl_easy_init();
  if (!t->easy) return std::unexpected(std::string("out of memory"));
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SHARE, core_->share);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // Trust only the roots the program carries, never the system's folders.
  curl_blob roots{core_->settings.ca_roots.data(), core_->settings.ca_roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  // Always set, so curl never falls back to reading the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, plan.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, plan.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  t->max_redirects = std::min(plan.max_redirects.value_or(kMaxRedirects), kMaxRedirects);
  t->follows = t->max_redirects != 0;
  t->scope = std::move(plan.scope);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t->follows ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, t->max_redirects);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  // The stall window is the network thread's watch (Core::end_stalled); the
  // connection gets curl's own limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   plan.connect_timeout_ms.value_or(static_cast<long>(core_->settings.connect_window.count())));

  bool has_content_type = false, has_accept = false;
  for (const auto& [name, value] : plan.headers) {
    has_content_type = has_content_type || name == "content-type";
    has_accept = has_accept || name == "accept";
    // curl sends "name;" as a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl's own additions that the page did not ask for are left out.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");

  const std::string& m = plan.method;
  bool sends_body = plan.body.has_value() || m == "POST" || m == "PUT";
  if (sends_body) {
    // A POST or PUT without body goes with an empty one, so curl writes
    // "Content-Length: 0".
    t->body = plan.body ? std::move(*plan.body) : shell::Bytes{};
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.empty() ? "" : reinterpret_cast<const char*>(t->body.data()));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());

  auto hold = std::make_shared<TransferHold>(core_, t);
  t->hold = hold;
  return std::make_shared<FetchRequest>(FetchRequest{std::move(hold)});
}

std::shared_ptr<FetchRequest> Engine::prepare_answered(ResponseHead head, shell::Bytes body) {
  auto t = std::make_shared<Transfer>(core_);
  t->head = std::move(head);
  t->head_done = true;
  t->buffer.assign(body.begin(), body.end());
  t->finished = true;
  auto hold = std::make_shared<TransferHold>(core_, t);
  t->hold = hold;
  return std::make_shared<FetchRequest>(FetchRequest{std::move(hold)});
}

void Engine::send(shell::ResourceTable& table, std::uint32_t rid, std::shared_ptr<FetchRequest> request,
                  Responder respond) {
  auto t = request->hold->transfer;
  if (t->sent.exchange(true)) {
    respond(failure(shell::invalid_rid(rid)));
    return;
  }
  // From here the head's state is the network thread's: a cancel may already
  // be on its way there, so nothing of it is written on this worker.
  core_->post([core = core_.get(), t, table = &table, rid, respond = std::move(respond)]() mutable {
    t->table = table;
    t->request_rid = rid;
    t->head_waiter = std::move(respond);
    if (t->easy) core->start(t);
    else core->deliver_head(*t);
  });
}

void Engine::read_body(shell::ResourceTable& table, std::uint32_t rid, std::shared_ptr<FetchResponse> response,
                       Responder respond) {
  auto t = response->hold->transfer;
  std::unique_lock lock(t->mutex);
  if (!t->buffer.empty()) {
    std::string chunk;
    chunk.swap(t->buffer);
    bool resume = std::exchange(t->paused, false);
    lock.unlock();
    if (resume)
      core_->post([t] {
        if (t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      });
    chunk.push_back('\0');
    respond(shell::Reply{shell::Reply::Kind::Bytes, std::move(chunk)});
    return;
  }
  if (t->finished) {
    std::optional<std::string> error = t->error;
    lock.unlock();
    table.remove(rid);
    if (error) respond(failure(*error));
    else respond(shell::Reply::bytes(std::string_view("\x01", 1)));
    return;
  }
  if (t->body_waiter) {
    lock.unlock();
    respond(failure(fmt::format("a read of the body {} is already waiting", rid)));
    return;
  }
  t->body_waiter = std::move(respond);
}

void Engine::cancel(const std::shared_ptr<Transfer>& transfer) {
  transfer->cancelled = true;
  core_->post([core = core_.get(), t = transfer] { core->drop(t, kCanceled); });
}

std::string head_json(const ResponseHead& head, std::uint32_t rid) {
  nlohmann::ordered_json out;
  out["status"] = head.status;
  out["statusText"] = head.statusText;
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  out["headers"] = std::move(headers);
  out["url"] = head.url;
  out["rid"] = rid;
  out["redirected"] = head.redirected;
  // The texts are UTF-8 already (header bytes were taken as characters); the
  // replacement is a last guard so that no text can fail the answer.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view canonical_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace app::http
