#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/command.hpp"
#include "shell/resources.hpp"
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
  // However slowly it comes, an answer ends within this after the request's
  // body has gone (counted from then, so a slow upload is not cut).
  std::chrono::seconds answer_window{120};
  // A connection (name, TCP, TLS, proxy) not made within this is given up.
  std::chrono::milliseconds connect_window{30000};
};

struct Core;
class Transfer;

// The page's hold on one transfer, shared by its request and response
// resources; the transfer is abandoned (stopped, its waiters answered "Request
// canceled") when the last hold goes.
struct TransferHold {
  TransferHold(std::shared_ptr<Core> core, std::shared_ptr<Transfer> transfer);
  ~TransferHold();
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;
  std::shared_ptr<Core> core;
  std::shared_ptr<Transfer> transfer;
};

// The resource behind the id that `fetch` answers.
struct FetchRequest {
  std::shared_ptr<TransferHold> hold;
};

// The resource behind the id of a response body.
struct FetchResponse {
  std::shared_ptr<TransferHold> hold;
};

// All transfers of the group on one curl multi handle, driven by a network
// thread of its own, with one cookie store shared by every transfer.
class Engine {
 public:
  // Loads the cookie store from `cookie_file` (which must exist) and starts
  // the network thread.
  static std::expected<std::unique_ptr<Engine>, std::string> start(EngineSettings settings);
  // Stops the network thread; requests still under way fail with "Request
  // canceled" and the cookie store is written back if it changed.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A request ready to send; fails with the client's text when the request
  // cannot be set up.
  std::expected<std::shared_ptr<FetchRequest>, std::string> prepare(RequestPlan plan);
  // A request answered by the host itself (a data URL).
  std::shared_ptr<FetchRequest> prepare_answered(ResponseHead head, shell::Bytes body);

  // Sends the request under `rid`; `respond` gets the response head with the
  // body's id once status and headers have arrived, or the failure. Returns
  // at once: no thread waits for the network.
  // The response's id goes into `table`, the page load's own.
  void send(std::shared_ptr<shell::ResourceTable> table, std::uint32_t rid, std::shared_ptr<FetchRequest> request,
            shell::Responder respond);
  // Answers the body's next chunk and the flag byte 0, or the single byte 1
  // at its end (releasing `rid`); waits without a thread when nothing has
  // arrived yet.
  void read_body(shell::ResourceTable& table, std::uint32_t rid, std::shared_ptr<FetchResponse> response,
                 shell::Responder respond);
  // Stops a transfer at once; its waiting calls fail with "Request canceled".
  void cancel(const std::shared_ptr<Transfer>& transfer);

 private:
  explicit Engine(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// The head as the page reads it: its fields in their fixed order, then
// `redirected`, whether a redirect was followed to reach `url`.
std::string head_json(const ResponseHead& head, std::uint32_t rid);

// The reason phrase of a status, for answers that carry none (HTTP/2).
std::string_view canonical_reason(long status);

}  // namespace app::http
