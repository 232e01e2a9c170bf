#include "engine.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "curl_options.hpp"
#include "network_loop.hpp"
#include "response.hpp"
#include "shell/errors.hpp"
#include "transfer.hpp"

namespace app::http {

using shell::Responder;

namespace {

// The methods that may be sent again without changing what the server does.
bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

}  // namespace

TransferHold::TransferHold(std::shared_ptr<Core> c, std::shared_ptr<Transfer> t)
    : core(std::move(c)), transfer(std::move(t)) {}

TransferHold::~TransferHold() {
  // The page can no longer reach the transfer: stop it on the network thread.
  // Its place among the running requests is free at once, for the page's
  // next calls (the page that is gone has left it).
  transfer->cancelled = true;
  transfer->running.end();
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
  core->multi = CurlMulti::adopt(curl_multi_init());
  core->share = CurlShare::adopt(curl_share_init());
  if (!core->multi || !core->share) return std::unexpected(std::string("out of memory"));
  ShareOptions share(core->share.get());
  share(CURLSHOPT_LOCKFUNC, &lock_share)(CURLSHOPT_UNLOCKFUNC, &unlock_share)(CURLSHOPT_USERDATA, core.get());
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE)(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (auto shared = share.result(); !shared) return std::unexpected(shared.error());
  if (auto loaded = core->cookies.load(core->share.get(), core->settings.cookie_file); !loaded)
    return std::unexpected(loaded.error());

  std::unique_ptr<Engine> engine(new Engine(core));
  // The thread holds the core too: whoever lets go last frees it.
  engine->thread_ = std::thread([core] { core->loop(); });
  return engine;
}

std::expected<std::shared_ptr<FetchRequest>, std::string> Engine::prepare(RequestPlan plan) {
  auto t = std::make_shared<Transfer>(core_);
  if (plan.body && !t->body_bytes.draw(plan.body->size()))
    return std::unexpected(
        fmt::format("the page's requests hold too many body bytes: at most {} MiB at once", kMaxHeldBodyBytes >> 20));
  t->easy = CurlEasy::adopt(curl_easy_init());
  if (!t->easy) return std::unexpected(std::string("out of memory"));
  EasyOptions set(t->easy.get());
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, plan.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SHARE, core_->share.get());
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // Trust only the roots the program carries, never the system's folders.
  curl_blob roots{core_->settings.ca_roots.data(), core_->settings.ca_roots.size(), CURL_BLOB_NOCOPY};
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(CURLOPT_CAPATH, nullptr);
  set(CURLOPT_PROXY_CAPATH, nullptr);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);

  // Always set, so curl never falls back to reading the environment itself.
  set(CURLOPT_PROXY, plan.proxy.c_str());
  set(CURLOPT_NOPROXY, plan.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  t->max_redirects = std::min(plan.max_redirects.value_or(kMaxRedirects), kMaxRedirects);
  t->follows = t->max_redirects != 0;
  t->scope = std::move(plan.scope);
  set(CURLOPT_FOLLOWLOCATION, t->follows ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, t->max_redirects);
  set(CURLOPT_PREREQFUNCTION, &on_request);
  set(CURLOPT_PREREQDATA, t.get());
  // The stall window is the network thread's watch (Core::end_overdue); the
  // connection gets curl's own limit.
  set(CURLOPT_CONNECTTIMEOUT_MS,
      plan.connect_timeout_ms.value_or(static_cast<long>(core_->settings.connect_window.count())));

  bool has_content_type = false, has_accept = false;
  // Each line goes onto the list that the transfer owns; a failed append
  // leaves the list as it was.
  auto append = [&t](const char* line) {
    if (curl_slist* longer = curl_slist_append(t->header_list.get(), line)) {
      (void)t->header_list.release();  // now inside `longer`
      t->header_list = CurlSlist::adopt(longer);
    }
  };
  for (const auto& [name, value] : plan.headers) {
    has_content_type = has_content_type || name == "content-type";
    has_accept = has_accept || name == "accept";
    // curl sends "name;" as a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    append(line.c_str());
  }
  // curl's own additions that the page did not ask for are left out.
  append("Expect:");
  if (!has_accept) append("Accept:");

  const std::string& m = plan.method;
  bool sends_body = plan.body.has_value() || m == "POST" || m == "PUT";
  if (sends_body) {
    // A POST or PUT without body goes with an empty one, so curl writes
    // "Content-Length: 0".
    t->body = plan.body ? std::move(*plan.body) : shell::Bytes{};
    t->body_size = static_cast<curl_off_t>(t->body.size());
    set(CURLOPT_POSTFIELDSIZE_LARGE, t->body_size);
    set(CURLOPT_POSTFIELDS, t->body.empty() ? "" : reinterpret_cast<const char*>(t->body.data()));
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_content_type) append("Content-Type:");
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  set(CURLOPT_HTTPHEADER, t->header_list.get());
  // The client sends a request again by itself when a connection it reused
  // closes before any answer byte: the server may have acted on the first.
  // A request that is not idempotent goes on a connection of its own, so it
  // is sent once, and a connection that drops is the page's failure to judge.
  if (!is_idempotent(m)) set(CURLOPT_FRESH_CONNECT, 1L);

  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, t.get());
  if (auto ready = set.result(); !ready) return std::unexpected(ready.error());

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

void Engine::send(std::shared_ptr<shell::ResourceTable> table, std::uint32_t rid, std::shared_ptr<FetchRequest> request,
                  Responder respond) {
  auto t = request->hold->transfer;
  if (t->sent.exchange(true)) {
    respond(shell::fail(shell::invalid_rid(rid)));
    return;
  }
  // Past the ceiling the request stays as it was, to be sent later.
  if (t->easy && !t->running.draw(1)) {
    t->sent = false;
    respond(shell::fail(fmt::format("too many requests are under way: at most {} at once", kMaxTransfers)));
    return;
  }
  // From here the head's state is the network thread's: a cancel may already
  // be on its way there, so nothing of it is written on this worker.
  core_->post([core = core_.get(), t, table = std::move(table), rid, respond = std::move(respond)]() mutable {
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
        if (t->in_multi) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
      });
    chunk.push_back('\0');
    respond(shell::Reply{shell::Reply::Kind::Bytes, std::move(chunk)});
    return;
  }
  if (t->finished) {
    std::optional<std::string> error = t->error;
    lock.unlock();
    table.remove(rid);
    if (error) respond(shell::fail(*error));
    else respond(shell::Reply::bytes(std::string_view("\x01", 1)));
    return;
  }
  if (t->body_waiter) {
    lock.unlock();
    respond(shell::fail(fmt::format("a read of the body {} is already waiting", rid)));
    return;
  }
  t->body_waiter = std::move(respond);
}

void Engine::cancel(const std::shared_ptr<Transfer>& transfer) {
  transfer->cancelled = true;
  core_->post([core = core_.get(), t = transfer] { core->drop(t, kCanceled); });
}

}  // namespace app::http
