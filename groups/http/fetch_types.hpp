#pragma once

// The types that the group's parts share: a request as it will leave the
// host, a response head, the engine's settings and the ceilings, and the
// page's resources that hold a transfer.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/command.hpp"
#include "shell/url_scope.hpp"

namespace app::http {

// At most this much of a response body waits in the host for the page; the
// transfer is paused while the buffer is full.
inline constexpr std::size_t kBodyBufferLimit = 1 << 20;

// No request follows more redirects than this, whatever the page asks.
inline constexpr long kMaxRedirects = 20;

// The page's requests under way at once (sent, their answer not yet ended).
// Its own road has an upload and a session call at a time; each of these may
// hold a connection, so the ceiling also keeps the descriptors bounded.
inline constexpr std::size_t kMaxTransfers = 64;

// The request bodies that the page's prepared and running requests hold
// together: six uploads of the largest replay (40 MiB), while the page sends
// one at a time.
inline constexpr std::size_t kMaxHeldBodyBytes = std::size_t{256} << 20;

inline constexpr const char* kCanceled = "Request canceled";

// What `fetch` prepared: the request as it will leave the host.
struct RequestPlan {
  std::string method;      // in capitals
  std::string url;         // http or https, already checked against the scope
  shell::Headers headers;  // the page's pairs and the ones the host adds
  std::optional<shell::Bytes> body;
  std::string proxy;  // "" for a direct connection
  std::string no_proxy;
  std::optional<long> max_redirects;       // none: kMaxRedirects
  std::optional<long> connect_timeout_ms;  // none: the engine's connect window
  // Every redirect target must pass it before the hop is followed.
  shell::UrlScope scope;
};

struct ResponseHead {
  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string url;
  bool redirected = false;  // a redirect was followed to reach `url`
};

struct EngineSettings {
  std::string ca_roots;  // PEM text of every trusted root
  std::filesystem::path cookie_file;
  // A transfer, however long, is ended once no byte has moved either way for
  // this long (a request sent whose answer has not begun included).
  std::chrono::seconds stall_window{60};
  // A connection (name, TCP, TLS, proxy) not made within this is given up.
  std::chrono::milliseconds connect_window{30000};
  // However slowly it comes, an answer ends within this after the request's
  // body has gone (counted from then, so a slow upload is not cut).
  std::chrono::seconds answer_window{120};
};

class Core;
class Transfer;

// The page's hold on one transfer, shared by its request and response
// resources; the transfer is abandoned (stopped, its waiters answered "Request
// canceled") when the last hold goes.
class TransferHold {
 public:
  explicit TransferHold(std::shared_ptr<Transfer> transfer);
  ~TransferHold();
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;
  const std::shared_ptr<Transfer>& transfer() const { return transfer_; }

 private:
  std::shared_ptr<Transfer> transfer_;
};

// The resource behind the id that `fetch` answers.
struct FetchRequest {
  std::shared_ptr<TransferHold> hold;
};

// The resource behind the id of a response body.
struct FetchResponse {
  std::shared_ptr<TransferHold> hold;
};

}  // namespace app::http
