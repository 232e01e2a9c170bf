#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "fetch_types.hpp"
#include "shell/command.hpp"
#include "shell/resources.hpp"

namespace app::http {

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
  // cannot be set up, or past the ceiling of the bodies held.
  std::expected<std::shared_ptr<FetchRequest>, std::string> prepare(RequestPlan plan);
  // A request answered by the host itself (a data URL).
  std::shared_ptr<FetchRequest> prepare_answered(ResponseHead head, shell::Bytes body);

  // Sends the request under `rid`; `respond` gets the response head with the
  // body's id once status and headers have arrived, or the failure. Returns
  // at once: no thread waits for the network. The response's id goes into
  // `table`, the page load's own.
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

}  // namespace app::http
