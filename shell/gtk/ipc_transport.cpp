#include "ipc_transport.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "gobject_ptr.hpp"
#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/ipc.hpp"
#include "shell/text.hpp"

namespace shell::gtk {
namespace {

Headers request_headers(SoupMessageHeaders* soup) {
  Headers out;
  if (!soup) return out;
  soup_message_headers_foreach(
      soup,
      +[](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(ascii_lower(name), value);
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

void finish_plain(WebKitURISchemeRequest* request, int status, const char* reason, SoupHeadersPtr headers) {
  GPtr<GInputStream> empty = GPtr<GInputStream>::adopt(g_memory_input_stream_new());
  GPtr<WebKitURISchemeResponse> response =
      GPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

SoupHeadersPtr cors_headers(const std::string& allow_origin) {
  SoupHeadersPtr headers = SoupHeadersPtr::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", allow_origin.c_str());
  return headers;
}

// The answer's own headers, whose texts are the same for every answer.
const std::string kStatusHeaderName(ipc::kStatusHeader);
const std::string kExposeHeaders = fmt::format("Content-Type, {}", ipc::kStatusHeader);

void finish_answer(WebKitURISchemeRequest* request, Answer answer, const std::string& allow_origin) {
  ipc::EncodedAnswer encoded = ipc::encode_answer(std::move(answer));
  // The stream reads the answer's own text, which the GBytes owns from here.
  auto* text = new std::string(std::move(encoded.body));
  GBytesPtr bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(
      text->data(), text->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, text));
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  GPtr<GInputStream> stream = GPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  GPtr<WebKitURISchemeResponse> response =
      GPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The page reads these through fetch, and from another origin it can only
  // see headers that are set as headers and exposed.
  SoupHeadersPtr headers = cors_headers(allow_origin);
  soup_message_headers_append(headers.get(), "Content-Type", encoded.content_type.c_str());
  soup_message_headers_append(headers.get(), kStatusHeaderName.c_str(), encoded.ok ? "ok" : "error");
  soup_message_headers_append(headers.get(), "Access-Control-Expose-Headers", kExposeHeaders.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Bodies up to this size are read at once on the main thread: a copy of a
// few kilobytes costs less than a hand-off to another thread and back.
constexpr std::size_t kInlineBodyBytes = 64 * 1024;

std::string read_error(GError* error) {
  return fmt::format("cannot read the call's body: {}", error ? error->message : "unknown error");
}

// The bodies that are arriving in parts, one per window: the bridge sends
// one such body at a time, and a first part drops any unfinished one, so a
// window holds at most one reserved body beside the calls it sends whole.
// Main thread only.
std::map<std::string, std::shared_ptr<ipc::PartedBody>>& parted_bodies() {
  static std::map<std::string, std::shared_ptr<ipc::PartedBody>> bodies;
  return bodies;
}

// One call on the IPC scheme between its check and its start: everything
// the start needs, held while the body (or one part of it) is read.
struct PendingCall {
  App* app;
  Call call;
  Admission admission;
  GPtr<WebKitURISchemeRequest> request;
  std::string allow_origin;
  ipc::StatedBody body;
  GPtr<GInputStream> stream;
  // For a part: its body, the part's place, and the window it is kept for.
  std::shared_ptr<ipc::PartedBody> parted = {};
  ipc::BodyPart part = {};
  std::string window = {};

  std::uint8_t* into() { return parted ? parted->begin_read(part) : body.data(); }
  std::size_t capacity() const { return parted ? part.length + 1 : body.capacity(); }

  void start(std::expected<Bytes, std::string> read) {
    // The web view's copy of the body goes with the request: let go of the
    // stream before the call runs.
    stream = {};
    if (!read) {
      finish_answer(request.get(), fail(read.error()), allow_origin);
      return;
    }
    call.body = std::move(*read);
    // The responder owns a reference to the request until it has finished it,
    // whenever and from whichever command that is (always on the main loop).
    auto held = std::make_shared<GPtr<WebKitURISchemeRequest>>(std::move(request));
    app->start(std::move(call), admission, Responder([held, origin = std::move(allow_origin)](Answer answer) {
                 finish_answer(held->get(), std::move(answer), origin);
               }));
  }
  void finish_read(bool read, gsize got, GErrorPtr error) {
    if (!read) {
      if (parted) drop_parted();
      start(std::unexpected(read_error(error.get())));
      return;
    }
    if (!parted) {
      start(std::move(body).take(got));
      return;
    }
    if (auto received = parted->received(part, got); !received) {
      drop_parted();
      start(std::unexpected(received.error()));
      return;
    }
    if (!parted->complete()) {
      // Answered at once, so that the web view lets go of this part's copies
      // before the next part comes.
      stream = {};
      finish_answer(request.get(), Reply::null(), allow_origin);
      return;
    }
    drop_parted();
    start(std::move(*parted).take());
  }
  // The window's body in parts is let go, unless a newer one has taken its place.
  void drop_parted() {
    auto& bodies = parted_bodies();
    if (auto it = bodies.find(window); it != bodies.end() && it->second == parted) bodies.erase(it);
  }
};

const std::string kBatchHeaderName(ipc::kBatchHeader);
const std::string kKeyHeaderName(ipc::kKeyHeader);

// Calls that crossed together: judged from the headers as a call is (the
// key, then the batch's own limits) before the body is read; then each is a
// call of its own, and the answers go back together.
void serve_batch(WebKitURISchemeRequest* request, const IpcTarget& target, SoupMessageHeaders* soup,
                 std::string allow_origin, const char* origin_header) {
  const char* key = soup_message_headers_get_one(soup, kKeyHeaderName.c_str());
  if (!target.app->accepts_key(key ? key : "", "(calls sent together)")) {
    finish_plain(request, 403, "Forbidden", cors_headers(allow_origin));
    return;
  }
  CallOrigin origin{target.window_label, target.window_label, caller_url(target, origin_header)};
  // An empty name decodes to itself: the batch's head is always made.
  Call head = *ipc::make_call("", request_headers(soup), Bytes{}, origin);
  auto count = ipc::stated_batch(head);
  if (count && !ipc::is_bridge_body_type(head.header("content-type")))
    count = std::unexpected("the batch's body is not application/octet-stream");
  if (!count) {
    finish_answer(request, fail(count.error()), allow_origin);
    return;
  }
  // At most kMaxBatchBytes, so read here at once.
  static_assert(ipc::kMaxBatchBytes <= kInlineBodyBytes);
  ipc::StatedBody body(*ipc::stated_body_length(head));
  GPtr<GInputStream> stream = GPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  gsize got = 0;
  GErrorPtr error;
  if (stream && !g_input_stream_read_all(stream.get(), body.data(), body.capacity(), &got, nullptr, error.out())) {
    finish_answer(request, fail(read_error(error.get())), allow_origin);
    return;
  }
  stream = {};
  auto bytes = std::move(body).take(got);
  if (!bytes) {
    finish_answer(request, fail(bytes.error()), allow_origin);
    return;
  }
  auto calls =
      ipc::unpack_batch(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), *count, origin);
  if (!calls) {
    finish_answer(request, fail(calls.error()), allow_origin);
    return;
  }
  // The batch's answer owns a reference to the request until it finishes it,
  // when the last of its calls has answered (always on the main loop).
  auto held = std::make_shared<GPtr<WebKitURISchemeRequest>>(GPtr<WebKitURISchemeRequest>::ref(request));
  App* app = target.app;
  // A command of the workers goes alone, so that the batch's answer waits
  // for none of them (a request sent out, say, that the server never answers).
  auto alone = [app](const Call& call) {
    auto admission = app->admit(call);
    return admission && admission->command && admission->command->runs_on == RunsOn::Worker;
  };
  ipc::run_batch(
      std::move(*calls), alone,
      [app](Call call, Responder respond) { app->dispatch(std::move(call), std::move(respond)); },
      [held, origin = std::move(allow_origin)](std::vector<ipc::BatchAnswer> answers) {
        finish_answer(held->get(), ipc::encode_batch(std::move(answers)), origin);
      });
}

}  // namespace

void drop_parted_body(const std::string& window_label) { parted_bodies().erase(window_label); }

void serve_ipc_request(WebKitURISchemeRequest* request, IpcTarget target) {
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = soup ? soup_message_headers_get_one(soup, "Origin") : nullptr;
  std::string allow_origin = origin_header ? origin_header : "*";
  std::string method = webkit_uri_scheme_request_get_http_method(request);

  if (method == "OPTIONS") {
    SoupHeadersPtr headers = cors_headers(allow_origin);
    soup_message_headers_append(headers.get(), "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers.get(), "Access-Control-Allow-Headers", "*");
    finish_plain(request, 204, "No Content", std::move(headers));
    return;
  }
  if (!target.app || method != "POST") {
    finish_plain(request, 405, "Method Not Allowed", cors_headers(allow_origin));
    return;
  }

  if (soup && soup_message_headers_get_one(soup, kBatchHeaderName.c_str())) {
    serve_batch(request, target, soup, std::move(allow_origin), origin_header);
    return;
  }

  std::string encoded_name = webkit_uri_scheme_request_get_path(request);
  if (encoded_name.starts_with('/')) encoded_name.erase(0, 1);
  auto shown_name = ipc::percent_decode(encoded_name);

  // Everything is judged from the URI and the headers before the body is
  // touched: WebKitGTK crashes the host when it is asked for a body that
  // holds a Blob or a file, so the body is read only for a call with this
  // run's key, from an admitted origin, to an allowed command, whose content
  // type is one the bridge sends and whose length it states.
  const char* key = soup ? soup_message_headers_get_one(soup, std::string(ipc::kKeyHeader).c_str()) : nullptr;
  if (!target.app->accepts_key(key ? key : "", shown_name ? *shown_name : encoded_name)) {
    finish_plain(request, 403, "Forbidden", cors_headers(allow_origin));
    return;
  }
  CallOrigin origin{target.window_label, target.window_label, caller_url(target, origin_header)};
  auto call = ipc::make_call(encoded_name, request_headers(soup), Bytes{}, std::move(origin));
  if (!call) {
    finish_answer(request, fail(call.error()), allow_origin);
    return;
  }
  auto admission = target.app->admit(*call);
  if (!admission) {
    finish_answer(request, fail(admission.error()), allow_origin);
    return;
  }
  if (!ipc::is_bridge_body_type(call->header("content-type"))) {
    finish_answer(request, fail("the call's body is neither application/json nor application/octet-stream"),
                  allow_origin);
    return;
  }
  auto length = ipc::stated_body_length(*call);
  if (!length) {
    finish_answer(request, fail(length.error()), allow_origin);
    return;
  }

  auto part = ipc::stated_body_part(*call, *length);
  if (!part) {
    finish_answer(request, fail(part.error()), allow_origin);
    return;
  }
  std::shared_ptr<ipc::PartedBody> parted;
  if (*part) {
    auto& slot = parted_bodies()[target.window_label];
    if ((*part)->at == 0) {
      const std::string* callback = call->header(ascii_lower(ipc::kCallbackHeader));
      slot = std::make_shared<ipc::PartedBody>(call->name, callback ? *callback : std::string(), *length);
    } else if (!slot || !slot->follows(*call, **part)) {
      parted_bodies().erase(target.window_label);
      finish_answer(request,
                    fail(fmt::format("the call's body part at {} does not follow the parts before it", (*part)->at)),
                    allow_origin);
      return;
    }
    parted = slot;
  }

  std::size_t to_read = *part ? (*part)->length : *length;
  auto pending = std::make_unique<PendingCall>(PendingCall{target.app,
                                                           std::move(*call),
                                                           std::move(*admission),
                                                           GPtr<WebKitURISchemeRequest>::ref(request),
                                                           std::move(allow_origin),
                                                           ipc::StatedBody(parted ? 0 : *length),
                                                           {},
                                                           parted,
                                                           part->value_or(ipc::BodyPart{}),
                                                           target.window_label});
  pending->stream = GPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!pending->stream) {
    pending->finish_read(true, 0, {});
    return;
  }
  if (to_read <= kInlineBodyBytes) {
    gsize got = 0;
    GErrorPtr error;
    bool read = g_input_stream_read_all(pending->stream.get(), pending->into(), pending->capacity(), &got, nullptr,
                                        error.out());
    pending->finish_read(read, got, std::move(error));
    return;
  }
  // A large body is read off the main thread (GIO runs the read of a stream
  // without its own asynchronous reading in its thread pool); the call
  // starts back on the main loop. The read owns the pending call until it
  // is done.
  GInputStream* stream = pending->stream.get();
  std::uint8_t* into = pending->into();
  std::size_t capacity = pending->capacity();
  g_input_stream_read_all_async(
      stream, into, capacity, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
        gsize got = 0;
        GErrorPtr error;
        bool read = g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &got, error.out());
        pending->finish_read(read, got, std::move(error));
      },
      pending.release());
}

namespace {

// Owns one reference to a pending reply and one to its script context.
struct ReplyHolder {
  ReplyHolder(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(ScriptReplyPtr::ref(r)), context(GPtr<JSCContext>::ref(c)) {}
  ScriptReplyPtr reply;
  GPtr<JSCContext> context;
};

void send_reply(const ReplyHolder& holder, Answer answer) {
  ipc::EncodedAnswer encoded = ipc::encode_answer(std::move(answer));
  std::string body = encoded.body;
  if (encoded.content_type == "application/octet-stream") {
    GCharsPtr b64 =
        GCharsPtr::adopt(g_base64_encode(reinterpret_cast<const guchar*>(encoded.body.data()), encoded.body.size()));
    body = b64.get();
  }
  Json message = {{"status", encoded.ok ? "ok" : "error"}, {"type", encoded.content_type}, {"body", body}};
  std::string text = dump_json(message);
  GPtr<JSCValue> value = GPtr<JSCValue>::adopt(jsc_value_new_string(holder.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(holder.reply.get(), value.get());
}

}  // namespace

void receive_ipc_message(IpcTarget target, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and its script context are kept until the command answers.
  auto holder = std::make_shared<ReplyHolder>(reply, jsc_value_get_context(value));
  if (!target.app) return;
  // The relay posts {key, call}: its own key beside the call's JSON text as
  // the bridge wrote it, which it passes on untouched.
  auto member = [&](const char* name) -> GPtr<JSCValue> {
    if (!jsc_value_is_object(value)) return {};
    return GPtr<JSCValue>::adopt(jsc_value_object_get_property(value, name));
  };
  GPtr<JSCValue> key_value = member("key");
  GPtr<JSCValue> call_value = member("call");
  if (!call_value || !jsc_value_is_string(call_value.get())) {
    send_reply(*holder, fail("the message is not a call of the page bridge"));
    return;
  }
  GCharsPtr raw = GCharsPtr::adopt(jsc_value_to_string(call_value.get()));
  GCharsPtr key = GCharsPtr::adopt(
      key_value && jsc_value_is_string(key_value.get()) ? jsc_value_to_string(key_value.get()) : nullptr);
  // Nothing of a message is written back, but its nesting is bounded like
  // every other text from the page before the parser sees it.
  Json message = ipc::too_deep(raw.get()) ? Json() : Json::parse(raw.get(), nullptr, false);
  auto field = [&](const char* name) -> std::string {
    if (!message.is_object()) return {};
    auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  std::string encoded_name = field("name");
  auto shown_name = ipc::percent_decode(encoded_name);
  // A call without this run's key is dropped: no answer (the relay's promise
  // gets the web view's automatic empty reply, and the bridge its
  // "the host gave no answer").
  if (!target.app->accepts_key(key ? key.get() : "", shown_name ? *shown_name : encoded_name)) return;

  Headers headers;
  if (auto it = message.find("headers"); it != message.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) headers.emplace_back(k, v.get<std::string>());
  CallOrigin origin{target.window_label, target.window_label, target.page_url};
  auto call = ipc::make_call(encoded_name, std::move(headers), Bytes{}, std::move(origin));
  if (!call) {
    send_reply(*holder, fail(call.error()));
    return;
  }
  // The call is judged before its body is decoded, as on the IPC scheme.
  auto admission = target.app->admit(*call);
  if (!admission) {
    send_reply(*holder, fail(admission.error()));
    return;
  }
  auto length = ipc::stated_body_length(*call);
  if (!length) {
    send_reply(*holder, fail(length.error()));
    return;
  }
  // The message channel carries text only; the bridge sends the body as base64.
  std::string b64 = field("body");
  ipc::StatedBody body(*length);
  gsize got = 0;
  if (b64.size() / 4 * 3 <= body.capacity() + 2) {
    GMemPtr<guchar> decoded = GMemPtr<guchar>::adopt(g_base64_decode(b64.c_str(), &got));
    if (got <= body.capacity()) std::copy(decoded.get(), decoded.get() + got, body.data());
  } else {
    got = body.capacity();  // longer than stated, without decoding it
  }
  auto taken = std::move(body).take(got);
  if (!taken) {
    send_reply(*holder, fail(taken.error()));
    return;
  }
  call->body = std::move(*taken);
  target.app->start(std::move(*call), *admission,
                    Responder([holder](Answer answer) { send_reply(*holder, std::move(answer)); }));
}

}  // namespace shell::gtk
