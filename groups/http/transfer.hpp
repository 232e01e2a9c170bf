#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "budget.hpp"
#include "curl_ptr.hpp"
#include "engine.hpp"

namespace app::http {

inline constexpr const char* kCanceled = "Request canceled";

// One request and its response. Each field says who writes it and who reads
// it. "Before publication" means written by the worker that prepares the
// transfer (or sends it), before the transfer reaches another thread through
// the engine's queue, whose lock orders those writes before every later read.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<Core> owner);
  // Only reached once the handle is out of the multi handle. The handle goes
  // first: until then it points at the header list, the body and the error
  // buffer.
  ~Transfer() { easy.reset(); }

  // Before publication; read-only afterwards, on any thread.
  std::shared_ptr<Core> core;  // keeps the shared cookie store alive
  CurlEasy easy;               // empty for an answer the host made itself
  CurlSlist header_list;
  bool follows = true;
  long max_redirects = kMaxRedirects;
  shell::UrlScope scope;
  std::weak_ptr<TransferHold> hold;  // locking it is safe from any thread

  // Any thread.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sent{false};
  // Its place among the requests under way, from its send to its end; and
  // the bytes of its body while it holds them.
  BudgetShare running;
  BudgetShare body_bytes;

  // Before publication, then the network thread alone: curl reads the body
  // while it sends and writes the error buffer; the body is let go at the
  // transfer's end.
  shell::Bytes body;
  curl_off_t body_size = 0;  // kept after the body is let go
  char errbuf[CURL_ERROR_SIZE];

  // The network thread alone (the send hands them over through the queue;
  // a host-made answer sets `head` and `head_done` before publication).
  // The page load's table; gone (or closed) with the page, whose transfers
  // end with it.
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

  // Under `mutex`: the network thread and the workers that read the body.
  // (A host-made answer fills `buffer` and `finished` before publication.)
  std::mutex mutex;
  std::string buffer;
  bool paused = false;
  bool finished = false;
  std::optional<std::string> error;
  shell::Responder body_waiter;
  std::uint32_t response_rid = 0;

  std::string client_error(CURLcode code) const;
  // The request's id goes at the end of its send, answered or not.
  void release_request() {
    if (!request_rid) return;
    if (auto page = table.lock()) page->remove(request_rid);
    request_rid = 0;
  }
  // Only once curl has let go of the handle: until then it may still send
  // from the body (a server may answer before the upload ends).
  void release_body() {
    shell::Bytes().swap(body);
    body_bytes.end();
  }
};

// Curl's last word before a request leaves, on every hop (its pre-request
// callback): the URL it is about to request must pass the scope, whatever
// the header callback found. Network thread.
int on_request(void* transfer, char*, char*, int, int);

// Judges a redirect that curl is about to follow, before it connects there.
// False (and the target kept for the failure text) when the scope refuses it.
// Network thread.
bool redirect_allowed(Transfer& t);

}  // namespace app::http
