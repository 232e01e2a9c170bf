#include "ipc_transport.hpp"

#include <fmt/format.h>

#include <memory>

#include "gobject_ptr.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/ipc.hpp"

namespace shell::gtk {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Headers request_headers(SoupMessageHeaders* soup) {
  Headers out;
  if (!soup) return out;
  soup_message_headers_foreach(
      soup,
      +[](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(lower(name), value);
      },
      &out);
  return out;
}

// The calling page: the web view's page, unless the request's Origin (set by
// the web view, never by the page) names another origin, as for a frame of
// another site; then that origin is the caller.
std::string caller_url(const IpcTarget& target, const char* origin_header) {
  if (!origin_header) return target.page_url;
  std::string origin = origin_header;
  if (origin == "null") return origin;
  auto page = Url::parse(target.page_url);
  if (page && page->origin() == origin) return target.page_url;
  return origin;
}

void finish_plain(WebKitURISchemeRequest* request, int status, const char* reason, SoupMessageHeaders* headers) {
  GPtr<GInputStream> empty = GPtr<GInputStream>::adopt(g_memory_input_stream_new());
  GPtr<WebKitURISchemeResponse> response =
      GPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

SoupMessageHeaders* cors_headers(const std::string& allow_origin) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  return headers;
}

void finish_answer(WebKitURISchemeRequest* request, const Answer& answer, const std::string& allow_origin) {
  ipc::EncodedAnswer encoded = ipc::encode_answer(answer);
  GBytes* bytes = g_bytes_new(encoded.body.data(), encoded.body.size());
  GPtr<GInputStream> stream = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response = GPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(encoded.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The page reads these through fetch, and from another origin it can only
  // see headers that are set as headers and exposed.
  SoupMessageHeaders* headers = cors_headers(allow_origin);
  soup_message_headers_append(headers, "Content-Type", encoded.content_type.c_str());
  soup_message_headers_append(headers, std::string(ipc::kStatusHeader).c_str(), encoded.ok ? "ok" : "error");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              fmt::format("Content-Type, {}", ipc::kStatusHeader).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::expected<Bytes, std::string> read_all(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  std::uint8_t buffer[64 * 1024];
  while (true) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected(fmt::format("cannot read the call's body: {}", message));
    }
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace

void serve_ipc_request(WebKitURISchemeRequest* request, IpcTarget target) {
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = soup ? soup_message_headers_get_one(soup, "Origin") : nullptr;
  std::string allow_origin = origin_header ? origin_header : "*";
  std::string method = webkit_uri_scheme_request_get_http_method(request);

  if (method == "OPTIONS") {
    SoupMessageHeaders* headers = cors_headers(allow_origin);
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    finish_plain(request, 204, "No Content", headers);
    return;
  }
  if (!target.app || method != "POST") {
    finish_plain(request, 405, "Method Not Allowed", cors_headers(allow_origin));
    return;
  }

  std::string encoded_name = webkit_uri_scheme_request_get_path(request);
  if (encoded_name.starts_with('/')) encoded_name.erase(0, 1);
  auto shown_name = ipc::percent_decode(encoded_name);

  // The key is checked before the body is touched. WebKitGTK crashes the
  // host when it is asked for a body that holds a Blob; the bridge, the only
  // holder of the key, never sends one, so a body is only ever read from a
  // request the bridge made.
  const char* key = soup ? soup_message_headers_get_one(soup, std::string(ipc::kKeyHeader).c_str()) : nullptr;
  if (!target.app->accepts_key(key ? key : "", shown_name ? *shown_name : encoded_name)) {
    finish_plain(request, 403, "Forbidden", cors_headers(allow_origin));
    return;
  }

  GPtr<GInputStream> stream = GPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  auto body = read_all(stream.get());
  if (!body) {
    finish_answer(request, fail(body.error()), allow_origin);
    return;
  }
  CallOrigin origin{target.window_label, target.window_label, caller_url(target, origin_header)};
  auto call = ipc::make_call(encoded_name, request_headers(soup), std::move(*body), std::move(origin));
  if (!call) {
    finish_answer(request, fail(call.error()), allow_origin);
    return;
  }
  // The responder owns a reference to the request until it has finished it,
  // whenever and from whichever command that is (always on the main loop).
  auto held = std::make_shared<GPtr<WebKitURISchemeRequest>>(GPtr<WebKitURISchemeRequest>::ref(request));
  target.app->dispatch(std::move(*call), Responder([held, allow_origin](Answer answer) {
                         finish_answer(held->get(), answer, allow_origin);
                       }));
}

namespace {

// Owns one reference to a pending reply and one to its script context.
struct ReplyHolder {
  ReplyHolder(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~ReplyHolder() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void send_reply(const ReplyHolder& holder, const Answer& answer) {
  ipc::EncodedAnswer encoded = ipc::encode_answer(answer);
  std::string body = encoded.body;
  if (encoded.content_type == "application/octet-stream") {
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(encoded.body.data()), encoded.body.size());
    body = b64;
    g_free(b64);
  }
  Json message = {{"status", encoded.ok ? "ok" : "error"}, {"type", encoded.content_type}, {"body", body}};
  std::string text = dump_json(message);
  GPtr<JSCValue> value = GPtr<JSCValue>::adopt(jsc_value_new_string(holder.context, text.c_str()));
  webkit_script_message_reply_return_value(holder.reply, value.get());
}

}  // namespace

void receive_ipc_message(IpcTarget target, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and its script context are kept until the command answers.
  auto holder = std::make_shared<ReplyHolder>(reply, jsc_value_get_context(value));
  if (!target.app) return;
  if (!jsc_value_is_string(value)) {
    send_reply(*holder, fail("the message is not a call of the page bridge"));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  Json message = Json::parse(raw, nullptr, false);
  g_free(raw);
  auto field = [&](const char* name) -> std::string {
    if (!message.is_object()) return {};
    auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  std::string encoded_name = field("name");
  auto shown_name = ipc::percent_decode(encoded_name);
  // A call without this run's key is dropped: no answer (the page's promise
  // gets the web view's automatic empty reply).
  if (!target.app->accepts_key(field("key"), shown_name ? *shown_name : encoded_name)) return;

  Headers headers;
  if (auto it = message.find("headers"); it != message.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) headers.emplace_back(k, v.get<std::string>());
  // The message channel carries text only; the bridge sends the body as base64.
  std::string b64 = field("body");
  gsize length = 0;
  guchar* decoded = g_base64_decode(b64.c_str(), &length);
  Bytes body(decoded, decoded + length);
  g_free(decoded);

  CallOrigin origin{target.window_label, target.window_label, target.page_url};
  auto call = ipc::make_call(encoded_name, std::move(headers), std::move(body), std::move(origin));
  if (!call) {
    send_reply(*holder, fail(call.error()));
    return;
  }
  target.app->dispatch(std::move(*call), Responder([holder](Answer answer) { send_reply(*holder, answer); }));
}

}  // namespace shell::gtk
