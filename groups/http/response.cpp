/*
 * Turns curl's header and body callbacks into a response head and a buffered body for a Transfer,
 * on the network thread. on_header starts a new head at each status line, so only the last
 * answer's head survives. At the blank line it either lets curl follow a judged redirect or
 * completes the head and passes it to `deliver_head`. on_body hands each chunk to a waiting reader
 * or buffers it under the transfer's mutex.
 */
#include "response.hpp"

#include "byte_string.hpp"
#include "network_loop.hpp"
#include "shell/text.hpp"

namespace app::http {

using shell::Responder;

namespace {

// The start loses only spaces and tabs, while the end also loses CR and LF, since header lines
// arrive with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line discards the head and Location gathered so far, so headers of a 100 Continue or
  // a followed redirect never reach the final head.
  if (line.starts_with("HTTP/")) {
    t->head = ResponseHead{};
    t->location.clear();
    std::size_t code_at = line.find(' ');
    // The reason is everything after the second space; "HTTP/2 200" has none, so statusText stays
    // empty until it is filled in below.
    std::size_t reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
    if (reason_at != std::string_view::npos) t->head.statusText = bytes_to_text(trim(line.substr(reason_at + 1)));
  } else if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // An informational block just ends; the real answer's status line comes next and starts a
    // fresh head.
    if (code >= 100 && code < 200) return len;
    // A redirect is judged only when curl will follow it; with `follows` false or no Location, a
    // 3xx is delivered as the final answer.
    if (code >= 300 && code < 400 && !t->location.empty() && t->follows)
      return redirect_allowed(*t) ? len : 0;  // 0 ends the transfer
    t->head.status = code;
    // HTTP/2 and later carry no reason phrase, so the status's own is given;
    // an HTTP/1 answer's phrase stays as the server sent it, empty included.
    long version = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_HTTP_VERSION, &version);
    if (version >= CURL_HTTP_VERSION_2_0) t->head.statusText = std::string(canonical_reason(code));
    char* url = nullptr;
    curl_easy_getinfo(t->easy.get(), CURLINFO_EFFECTIVE_URL, &url);
    if (url) t->head.url = url;
    long hops = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_REDIRECT_COUNT, &hops);
    // The redirect count covers hops curl actually followed, so an unfollowed 301 delivered as
    // final gives redirected false.
    t->head.redirected = hops > 0;
    t->head_done = true;
    if (!t->core->deliver_head(*t)) return 0;  // 0 ends the transfer
  } else if (line.front() == ' ' || line.front() == '\t') {
    // A line starting with whitespace continues the previous header's value after one space; a
    // continuation before any header is dropped.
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
    if (name == "set-cookie") t->core->cookies.changed();
    t->head.headers.emplace_back(std::move(name), bytes_to_text(value));
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::unique_lock lock(t->mutex);
  // The waiter is answered directly only while nothing is buffered, so chunks keep their order;
  // the lock is released before the responder runs.
  if (t->body_waiter && t->buffer.empty()) {
    Responder waiter = std::move(t->body_waiter);
    lock.unlock();
    std::string chunk;
    chunk.reserve(len + 1);
    // The chunk carries one NUL byte after its len data bytes.
    chunk.append(data, len).push_back('\0');
    waiter(shell::Reply{shell::Reply::Kind::Bytes, std::move(chunk)});
    return len;
  }
  // The limit is checked only against a non-empty buffer, so one chunk larger than
  // kBodyBufferLimit is still taken whole. Otherwise curl pauses and delivers this same chunk
  // again when the transfer resumes.
  if (!t->buffer.empty() && t->buffer.size() + len > kBodyBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, len);
  return len;
}

// ordered_json keeps insertion order, so the fields come out as status, statusText, headers, url,
// rid, redirected; headers are [name, value] pairs with duplicates kept.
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

// Any status not listed, such as 418, gives an empty phrase.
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
