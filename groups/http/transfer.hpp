#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "budget.hpp"
#include "curl_ptr.hpp"
#include "fetch_types.hpp"
#include "ownership.hpp"
#include "shell/resources.hpp"

namespace app::http {

// One request and its response. What is fixed when it is made, what any
// thread may touch, what the network thread alone touches and what the
// network thread shares with the workers that read the body are kept apart,
// each reached only as its rule allows.
class Transfer {
 public:
  // A request ready to send, held by the page's new resource; fails with the
  // client's text when curl cannot set it up, or past the ceiling of the
  // bodies that requests hold.
  static std::expected<std::shared_ptr<FetchRequest>, std::string> request(std::shared_ptr<Core> core,
                                                                           RequestPlan plan);
  // A request whose answer the host made itself (a data URL).
  static std::shared_ptr<FetchRequest> answered(std::shared_ptr<Core> core, ResponseHead head, shell::Bytes body);

  // Only reached once the handle is out of the multi handle. The handle goes
  // first: until then it points at the header list, the body and the error
  // buffer.
  ~Transfer() { easy_.reset(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Fixed once made; any thread.
  Core& core() const { return *core_; }
  CURL* easy() const { return easy_.get(); }  // null for an answer the host made
  bool follows() const { return follows_; }
  long max_redirects() const { return max_redirects_; }
  const shell::UrlScope& scope() const { return scope_; }
  curl_off_t body_size() const { return body_size_; }
  // The page's hold, while it lasts.
  std::shared_ptr<TransferHold> hold() const { return hold_.lock(); }

  // Any thread.
  void mark_cancelled() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }
  // A request is sent once: false for a second send.
  bool claim_send() { return !sent_.exchange(true); }
  void unclaim_send() { sent_ = false; }
  // Its place among the requests under way, from its send to its end.
  bool take_running_place() { return running_.draw(1); }
  void leave_running_place() { running_.end(); }

  // The network thread alone (a send hands its part over through the
  // engine's queue; a host-made answer fills `head` before it is published).
  struct Network {
    // Curl reads the body while it sends and writes the error buffer; the
    // body is let go at the transfer's end.
    shell::Bytes body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The page load's table; gone (or closed) with the page, whose
    // transfers end with it.
    std::weak_ptr<shell::ResourceTable> table;
    std::uint32_t request_rid = 0;  // 0 once the request's id is released
    shell::Responder head_waiter;
    ResponseHead head;
    bool head_done = false;
    std::string location;                // the current answer's first non-empty Location
    std::optional<std::string> refused;  // a redirect target outside the scope
    bool in_multi = false;
    curl_off_t moved = 0;  // bytes sent and received so far, headers included
    std::chrono::steady_clock::time_point last_move;
    // Once the request has gone whole: when its answer must have ended.
    std::optional<std::chrono::steady_clock::time_point> answer_due;
  };
  Network& network(const OnNetwork&) { return network_; }
  // The request's id goes at the end of its send, answered or not.
  void release_request(const OnNetwork&);
  // Only once curl has let go of the handle: until then it may still send
  // from the body (a server may answer before the upload ends).
  void release_body(const OnNetwork&);
  std::string client_error(CURLcode code, const OnNetwork&) const;

  // Shared by the network thread and the workers that read the body.
  struct Body {
    std::string buffer;
    bool paused = false;
    bool finished = false;
    std::optional<std::string> error;
    shell::Responder waiter;
    std::uint32_t response_rid = 0;
  };
  Guarded<Body>::Locked body() { return body_.lock(); }

 private:
  explicit Transfer(std::shared_ptr<Core> core);
  // The page's resource for the transfer, made last: from here the transfer
  // is reached only as above.
  static std::shared_ptr<FetchRequest> publish(std::shared_ptr<Transfer> t);

  // Fixed once made.
  std::shared_ptr<Core> core_;  // keeps the shared cookie store alive
  CurlEasy easy_;
  CurlSlist header_list_;
  bool follows_ = true;
  long max_redirects_ = kMaxRedirects;
  shell::UrlScope scope_;
  curl_off_t body_size_ = 0;
  std::weak_ptr<TransferHold> hold_;  // locking it is safe from any thread

  // Any thread.
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> sent_{false};
  BudgetShare running_;
  BudgetShare body_bytes_;

  Network network_;
  Guarded<Body> body_;
};

// Curl's last word before a request leaves, on every hop (its pre-request
// callback): the URL it is about to request must pass the scope, whatever
// the header callback found. Network thread.
int on_request(void* transfer, char*, char*, int, int);

// Judges a redirect that curl is about to follow, before it connects there.
// False (and the target kept for the failure text) when the scope refuses it.
bool redirect_allowed(Transfer& t, const OnNetwork& on);

}  // namespace app::http
