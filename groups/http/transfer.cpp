#include "transfer.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>

#include "curl_options.hpp"
#include "curl_url.hpp"
#include "network_loop.hpp"
#include "response.hpp"
#include "shell/errors.hpp"

namespace app::http {

namespace {

// The methods that may be sent again without changing what the server does.
bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

}  // namespace

Transfer::Transfer(std::shared_ptr<Core> core)
    : core_(std::move(core)), running_(core_->transfers()), body_bytes_(core_->bodies()) {}

std::shared_ptr<FetchRequest> Transfer::publish(std::shared_ptr<Transfer> t) {
  auto hold = std::make_shared<TransferHold>(t);
  t->hold_ = hold;
  return std::make_shared<FetchRequest>(FetchRequest{std::move(hold)});
}

std::shared_ptr<FetchRequest> Transfer::answered(std::shared_ptr<Core> core, ResponseHead head, shell::Bytes body) {
  std::shared_ptr<Transfer> t(new Transfer(std::move(core)));
  t->network_.head = std::move(head);
  t->network_.head_done = true;
  {
    auto kept = t->body();
    kept->buffer.assign(body.begin(), body.end());
    kept->finished = true;
  }
  return publish(std::move(t));
}

std::expected<std::shared_ptr<FetchRequest>, std::string> Transfer::request(std::shared_ptr<Core> core,
                                                                            RequestPlan plan) {
  std::shared_ptr<Transfer> t(new Transfer(std::move(core)));
  if (plan.body && !t->body_bytes_.draw(plan.body->size()))
    return std::unexpected(
        fmt::format("the page's requests hold too many body bytes: at most {} MiB at once", kMaxHeldBodyBytes >> 20));
  const EngineSettings& settings = t->core_->settings();
  t->easy_ = CurlEasy::adopt(curl_easy_init());
  if (!t->easy_) return std::unexpected(std::string("out of memory"));
  EasyOptions set(t->easy_.get());
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_ERRORBUFFER, t->network_.errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, plan.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SHARE, t->core_->share());
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // Trust only the roots the program carries, never the system's folders.
  curl_blob roots{const_cast<char*>(settings.ca_roots.data()), settings.ca_roots.size(), CURL_BLOB_NOCOPY};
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

  t->max_redirects_ = std::min(plan.max_redirects.value_or(kMaxRedirects), kMaxRedirects);
  t->follows_ = t->max_redirects_ != 0;
  t->scope_ = std::move(plan.scope);
  set(CURLOPT_FOLLOWLOCATION, t->follows_ ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, t->max_redirects_);
  set(CURLOPT_PREREQFUNCTION, &on_request);
  set(CURLOPT_PREREQDATA, t.get());
  // The stall and answer windows are the network thread's watch
  // (Core::end_overdue); the connection gets curl's own limit.
  set(CURLOPT_CONNECTTIMEOUT_MS, plan.connect_timeout_ms.value_or(static_cast<long>(settings.connect_window.count())));

  bool has_content_type = false, has_accept = false;
  // Each line goes onto the list that the transfer owns; a failed append
  // leaves the list as it was.
  auto append = [&t](const char* line) {
    if (curl_slist* longer = curl_slist_append(t->header_list_.get(), line)) {
      (void)t->header_list_.release();  // now inside `longer`
      t->header_list_ = CurlSlist::adopt(longer);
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
    shell::Bytes& body = t->network_.body;
    body = plan.body ? std::move(*plan.body) : shell::Bytes{};
    t->body_size_ = static_cast<curl_off_t>(body.size());
    set(CURLOPT_POSTFIELDSIZE_LARGE, t->body_size_);
    set(CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_content_type) append("Content-Type:");
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  set(CURLOPT_HTTPHEADER, t->header_list_.get());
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
  return publish(std::move(t));
}

void Transfer::release_request(const OnNetwork&) {
  if (!network_.request_rid) return;
  if (auto page = network_.table.lock()) page->remove(network_.request_rid);
  network_.request_rid = 0;
}

void Transfer::release_body(const OnNetwork&) {
  shell::Bytes().swap(network_.body);
  body_bytes_.end();
}

std::string Transfer::client_error(CURLcode code, const OnNetwork&) const {
  if (network_.refused) return shell::url_not_in_scope(*network_.refused);
  return network_.errbuf[0] ? std::string(network_.errbuf) : std::string(curl_easy_strerror(code));
}

bool redirect_allowed(Transfer& t, const OnNetwork& on) {
  long hops = 0;
  curl_easy_getinfo(t.easy(), CURLINFO_REDIRECT_COUNT, &hops);
  // Past the limit curl follows nothing and fails with its own text.
  if (hops >= t.max_redirects()) return true;
  char* base = nullptr;
  curl_easy_getinfo(t.easy(), CURLINFO_EFFECTIVE_URL, &base);
  // Resolved as curl resolves a redirect, so the scope judges where it goes.
  auto& net = t.network(on);
  auto target = curl_url_text(net.location, CURLU_URLENCODE | CURLU_ALLOW_SPACE, base ? base : "");
  if (target && t.scope().allows(*target)) return true;
  net.refused = target.value_or(net.location);
  return false;
}

int on_request(void* user, char*, char*, int, int) {
  const OnNetwork on;  // curl calls this on the network thread
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t->easy(), CURLINFO_EFFECTIVE_URL, &url);
  if (url && t->scope().allows(url)) return CURL_PREREQFUNC_OK;
  t->network(on).refused = url ? url : "";
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace app::http
