#include "engine.hpp"

#include <curl/curl.h>

#include <fmt/format.h>
#include <mutex>

#include "network_loop.hpp"
#include "shell/errors.hpp"
#include "transfer.hpp"

namespace app::http {

using shell::Responder;

TransferHold::TransferHold(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}

TransferHold::~TransferHold() {
  // The page can no longer reach the transfer: stop it on the network thread.
  // Its place among the running requests is free at once, for the page's
  // next calls (the page that is gone has left it).
  transfer_->mark_cancelled();
  transfer_->leave_running_place();
  transfer_->core().post([t = transfer_](const OnNetwork& on) { t->core().drop(t, kCanceled, on); });
}

Engine::Engine(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Engine::~Engine() {
  core_->stop();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::start(EngineSettings settings) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto core = Core::make(std::move(settings));
  if (!core) return std::unexpected(core.error());
  std::unique_ptr<Engine> engine(new Engine(*core));
  // The thread holds the core too: whoever lets go last frees it.
  engine->thread_ = std::thread([core = *core] { core->loop(); });
  return engine;
}

std::expected<std::shared_ptr<FetchRequest>, std::string> Engine::prepare(RequestPlan plan) {
  return Transfer::request(core_, std::move(plan));
}

std::shared_ptr<FetchRequest> Engine::prepare_answered(ResponseHead head, shell::Bytes body) {
  return Transfer::answered(core_, std::move(head), std::move(body));
}

void Engine::send(std::shared_ptr<shell::ResourceTable> table, std::uint32_t rid, std::shared_ptr<FetchRequest> request,
                  Responder respond) {
  auto t = request->hold->transfer();
  if (!t->claim_send()) {
    respond(shell::fail(shell::invalid_rid(rid)));
    return;
  }
  // Past the ceiling the request stays as it was, to be sent later.
  if (t->easy() && !t->take_running_place()) {
    t->unclaim_send();
    respond(shell::fail(fmt::format("too many requests are under way: at most {} at once", kMaxTransfers)));
    return;
  }
  // From here the head's state is the network thread's: a cancel may already
  // be on its way there, so nothing of it is written on this worker.
  core_->post([t, table = std::move(table), rid, respond = std::move(respond)](const OnNetwork& on) mutable {
    auto& net = t->network(on);
    net.table = table;
    net.request_rid = rid;
    net.head_waiter = std::move(respond);
    if (t->easy()) t->core().start(t, on);
    else t->core().deliver_head(*t, on);
  });
}

void Engine::read_body(shell::ResourceTable& table, std::uint32_t rid, std::shared_ptr<FetchResponse> response,
                       Responder respond) {
  auto t = response->hold->transfer();
  auto body = t->body();
  if (!body->buffer.empty()) {
    std::string chunk;
    chunk.swap(body->buffer);
    bool resume = std::exchange(body->paused, false);
    body.unlock();
    if (resume)
      core_->post([t](const OnNetwork& on) {
        if (t->network(on).in_multi) curl_easy_pause(t->easy(), CURLPAUSE_CONT);
      });
    chunk.push_back('\0');
    respond(shell::Reply{shell::Reply::Kind::Bytes, std::move(chunk)});
    return;
  }
  if (body->finished) {
    std::optional<std::string> error = body->error;
    body.unlock();
    table.remove(rid);
    if (error) respond(shell::fail(*error));
    else respond(shell::Reply::bytes(std::string_view("\x01", 1)));
    return;
  }
  if (body->waiter) {
    body.unlock();
    respond(shell::fail(fmt::format("a read of the body {} is already waiting", rid)));
    return;
  }
  body->waiter = std::move(respond);
}

void Engine::cancel(const std::shared_ptr<Transfer>& transfer) {
  transfer->mark_cancelled();
  core_->post([t = transfer](const OnNetwork& on) { t->core().drop(t, kCanceled, on); });
}

}  // namespace app::http
