#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace shell::ipc {

// The shell's IPC protocol between the page bridge and the host, shared by
// both channels: a POST on ipc://localhost/<percent-encoded command name>,
// or a script message carrying the same fields.

inline constexpr std::string_view kScheme = "ipc";
inline constexpr std::string_view kIpcUrl = "ipc://localhost/";
inline constexpr std::string_view kMessageHandler = "shellIpc";
// The script world the message handler lives in, with the relay that posts
// to it: the page's own world and every frame see no handler at all.
inline constexpr std::string_view kMessageWorld = "shell-ipc";
// Every element event by which the bridge and the relay meet and pass calls
// is named from this.
inline constexpr std::string_view kChannelEvent = "shell-ipc";

// Request headers set by the bridge.
inline constexpr std::string_view kKeyHeader = "Shell-Invoke-Key";
inline constexpr std::string_view kCallbackHeader = "Shell-Callback";
inline constexpr std::string_view kErrorHeader = "Shell-Error";
// The body's length in bytes, as the bridge states it: the host reserves
// one buffer of this size and fails a call whose body differs.
inline constexpr std::string_view kLengthHeader = "Shell-Body-Length";
// A call whose argument holds one byte array sends that array as the raw
// body; the rest of the argument goes percent-encoded as JSON in
// kArgsHeader, with null where the bytes belong, and kBytesAtHeader names
// that place as a JSON pointer ("/clientConfig/data").
inline constexpr std::string_view kArgsHeader = "Shell-Args";
inline constexpr std::string_view kBytesAtHeader = "Shell-Bytes-At";
// A body larger than kBodyPartBytes goes in parts, one request each and one
// after another, so that neither process ever holds the web view's copies
// of more than one part: each part states the whole body's length
// (kLengthHeader), where its own bytes begin in it (kPartAtHeader) and how
// many they are (kPartLengthHeader). The host gathers the parts into one
// buffer and answers each part but the last with null; the last part starts
// the call, with its own headers.
inline constexpr std::string_view kPartAtHeader = "Shell-Part-At";
inline constexpr std::string_view kPartLengthHeader = "Shell-Part-Length";
inline constexpr std::size_t kBodyPartBytes = std::size_t{4} << 20;
// Response header: "ok" when the call succeeded, "error" when it failed.
inline constexpr std::string_view kStatusHeader = "Shell-Status";

// Calls the page makes in the same turn of its event loop cross together:
// one request on the scheme's root (no command name) carrying kBatchHeader,
// the number of calls. Its body is a JSON list with one entry a call,
// [percent-encoded name, callback id, error id, argument length], a line
// feed, then each call's JSON argument, one after another. Each is a call of
// its own to the host: the key of the request, then the check, the limits
// and the command as for a call sent alone. The answer, once every call has
// one, lists them in the calls' order: a JSON list [status, content type,
// length] with one entry a call, a line feed, then each answer's body. A
// command the host runs on its workers is not run in a batch, so that no
// call waits for a slow one: its status "alone" has the page send it alone.
inline constexpr std::string_view kBatchHeader = "Shell-Batch";
inline constexpr std::size_t kMaxBatchCalls = 256;
inline constexpr std::size_t kMaxBatchBytes = 64 * 1024;
// A call with a larger argument, or with a raw body or headers of its own,
// goes alone.
inline constexpr std::size_t kMaxBatchedArgument = 8 * 1024;

// How deep the page may nest arrays and objects in an argument. The JSON
// library writes and compares values recursively, so a deeper one could
// overflow the stack; it is refused before any of that work.
inline constexpr std::size_t kMaxJsonDepth = 512;
// The largest body a call may have (the largest replay is 40 MiB; its
// byte list as JSON text about 150 MB).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// The bridge sends the rest of an argument in kArgsHeader only while its
// percent-encoded text stays within this; a larger rest goes as JSON in
// the body, byte array and all.
inline constexpr std::size_t kMaxArgsHeader = 16 * 1024;

// A fresh per-run key from the system's cryptographic random source:
// 32 bytes as 64 lower-case hex digits. Fails only when the source does.
std::expected<std::string, std::string> make_invoke_key();

// Compares in time independent of where the texts differ.
bool keys_equal(std::string_view expected, std::string_view given);

// The page bridge (shell/bridge/, embedded by the build) with `invoke_key`
// written into it. The scripts take this header's names and limits.
std::string bridge_script(std::string_view invoke_key);
// The relay, for kMessageWorld of the page's top frame: it takes the
// bridge's message-channel calls and posts them to the handler with
// `invoke_key` added.
std::string relay_script(std::string_view invoke_key);

// "%XX" sequences decoded; fails on a malformed one. "+" stays "+".
std::expected<std::string, std::string> percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Where a JSON text nests arrays and objects deeper than `limit`: nothing
// when it does not; else the name of the top-level member that does ("" when
// the text is not an object, or the top level itself is too deep). It only
// counts brackets outside strings, without recursion, so it may run on text
// that is not JSON at all.
std::optional<std::string> too_deep(std::string_view json, std::size_t limit = kMaxJsonDepth);
// The reason an "invalid args" text gives for such an argument.
std::string too_deep_reason();

// Whether a call's body may be read at all: only the two content types the
// bridge sends ("application/json" and "application/octet-stream", with any
// parameters). WebKitGTK crashes when asked for some bodies a page can send
// (a Blob, a file), so any other body is refused unread.
bool is_bridge_body_type(const std::string* content_type);

// The body length the call states (kLengthHeader): fails when it is missing,
// not a whole number, or above kMaxBodyBytes.
std::expected<std::size_t, std::string> stated_body_length(const Call& call);

// The buffer a call's body is read into: reserved once from the stated
// length, with one byte more so that a longer body shows.
class StatedBody {
 public:
  explicit StatedBody(std::size_t stated) : stated_(stated), bytes_(stated + 1) {}
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t capacity() const { return bytes_.size(); }
  std::size_t stated() const { return stated_; }
  // The body once `got` bytes were read into data() (the read stops at
  // capacity()); fails unless that is exactly the stated length.
  std::expected<Bytes, std::string> take(std::size_t got) &&;

 private:
  std::size_t stated_;
  Bytes bytes_;
};

// Where a part's bytes lie in the call's whole body.
struct BodyPart {
  std::size_t at = 0;
  std::size_t length = 0;
  std::size_t end() const { return at + length; }
};

// The part a call states (kPartAtHeader, kPartLengthHeader) within a whole
// body of `total` bytes; nothing for a call sent whole. Fails when only one
// of the two is given, either is not a whole number, the part is empty or
// it does not lie within the body.
std::expected<std::optional<BodyPart>, std::string> stated_body_part(const Call& call, std::size_t total);

// A body that arrives in parts: one buffer reserved from the whole length,
// each part read into its place. Parts must come in order, each one only
// once the one before it has been read, and for the same call (its command
// and callback).
class PartedBody {
 public:
  PartedBody(std::string command, std::string callback, std::size_t total)
      : command_(std::move(command)), callback_(std::move(callback)), body_(total) {}
  // Whether `part` of `call` is the next part of this body.
  bool follows(const Call& call, BodyPart part) const;
  // Where a part's bytes go: room for its length and one byte more, so that
  // a longer part shows (the buffer holds one byte past the whole length).
  // The body counts as being read until received().
  std::uint8_t* begin_read(BodyPart part);
  // The part once `got` bytes were read into its place; fails unless that
  // is exactly its stated length.
  std::expected<void, std::string> received(BodyPart part, std::size_t got);
  bool complete() const { return next_ == body_.stated(); }
  // The whole body, once complete().
  std::expected<Bytes, std::string> take() && { return std::move(body_).take(next_); }

 private:
  std::string command_;
  std::string callback_;
  StatedBody body_;
  std::size_t next_ = 0;
  bool reading_ = false;
};

// A call from its transport parts: the percent-encoded command name, the
// request headers (names in any case; kept in lower case) and the body.
// An "application/json" body becomes the JSON argument (an empty one an
// empty object), anything else raw bytes. The body stays bytes here: it is
// parsed only once the call has passed the permission check, and never for
// a command that reads its JSON raw (see parse_json_body). Fails with the
// text the page gets.
std::expected<Call, std::string> make_call(std::string_view encoded_name, Headers headers, Bytes body,
                                           CallOrigin origin);

// Turns a call's "application/json" body into its JSON argument (an empty
// body into an empty object), and a call that sent its byte array raw back
// into the argument it stands for; other bodies are left as they are.
// `command` names the call in the "invalid args" text of an argument nested
// deeper than kMaxJsonDepth. With `keep_bytes_at` equal to the call's byte
// array place, the bytes stay raw in `Call::byte_argument` (null in the
// tree); otherwise they become the list of byte values they stand for.
// With `raw_json`, a JSON body is checked but left as text.
struct BodyForm {
  bool raw_json = false;
  std::string_view keep_bytes_at;
};
std::expected<void, std::string> parse_json_body(Call& call, std::string_view command = {}, BodyForm form = {});

// The number of calls a batch states (kBatchHeader), once its length
// (kLengthHeader) is within kMaxBatchBytes: fails when either is missing or
// out of bounds, or when it is not a whole number.
std::expected<std::size_t, std::string> stated_batch(const Call& batch);

// The calls of a batch's body, each made as make_call makes a call sent
// alone (a call whose name is malformed holds its error text). Fails, for
// the whole batch, when the body does not hold `count` calls as the
// protocol writes them.
std::expected<std::vector<std::expected<Call, std::string>>, std::string> unpack_batch(std::string_view body,
                                                                                       std::size_t count,
                                                                                       const CallOrigin& origin);

// A batched call's answer; none for a call that is to be sent alone.
using BatchAnswer = std::optional<Answer>;

// Hands each call of a batch to `dispatch` with a responder of its own (a
// call that could not be made is answered with its error; one for which
// `alone` holds is not run, and its answer tells the page to send it
// alone), and gives `done` every answer, in the calls' order, once the last
// is in. The responders must be called on the thread that runs this, as the
// transports' are.
void run_batch(std::vector<std::expected<Call, std::string>> calls, const std::function<bool(const Call&)>& alone,
               const std::function<void(Call, Responder)>& dispatch,
               std::function<void(std::vector<BatchAnswer>)> done);

// The answers of a batch as its answer's body; a call to be sent alone has
// the status "alone".
Reply encode_batch(std::vector<BatchAnswer> answers);

// An answer as the channels send it back.
struct EncodedAnswer {
  bool ok = false;
  std::string content_type;  // "application/json", "text/plain" or "application/octet-stream"
  std::string body;
};
// The answer's text is moved, not copied.
EncodedAnswer encode_answer(Answer answer);

}  // namespace shell::ipc
