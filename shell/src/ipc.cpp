/*
 * Turns raw IPC requests into Calls and answers back into replies. It decodes and checks command
 * names, reads the length and part headers, and collects bodies sent whole or in parts. It also
 * parses JSON arguments under a depth limit and splits a batch into its calls. run_batch
 * dispatches each call and gathers the answers by index, and encode_batch writes them as one JSON
 * list line followed by the answers' bodies in the same order.
 */
#include "shell/ipc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <fmt/format.h>

#include "shell/errors.hpp"
#include "shell/random.hpp"
#include "shell/text.hpp"

namespace shell::ipc {

// Draws 32 random bytes and writes each as two lowercase hex digits, giving a 64-character key; if
// the random source fails, the error is returned and no key is made.
std::expected<std::string, std::string> make_invoke_key() {
  std::array<unsigned char, 32> raw{};
  if (auto filled = random_bytes(raw); !filled)
    return std::unexpected(fmt::format("cannot read the system's random source: {}", filled.error()));
  std::string key;
  for (unsigned char b : raw) key += fmt::format("{:02x}", b);
  return key;
}

// Visits every byte of `expected` whatever `given` holds, and does not stop at the first
// difference; a size mismatch alone sets diff.
bool keys_equal(std::string_view expected, std::string_view given) {
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must lie inside the text, so a "%4" at the end is refused; "a%2Fb" decodes
    // to "a/b".
    int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(fmt::format("malformed percent-encoding in `{}`", text));
    // The decoded byte may have any value, including 0 or one that is not UTF-8; make_call checks
    // the whole name afterwards.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4; a continuation byte or any other pattern in lead position gives 0 and fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    // Keeps the lead byte's payload bits, and each continuation byte adds six more; C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::expected<Call, std::string> make_call(std::string_view encoded_name, Headers headers, Bytes body,
                                           CallOrigin origin) {
  // One leading slash is dropped, so "/a" and "a" name the same command, while "//a" keeps one
  // slash.
  if (encoded_name.starts_with('/')) encoded_name.remove_prefix(1);
  auto name = percent_decode(encoded_name);
  if (!name) return std::unexpected(fmt::format("invalid command name: {}", name.error()));
  if (!is_valid_utf8(*name)) return std::unexpected("invalid command name: not valid UTF-8");

  // Header names are lowercased so lookups made with lowercased names find them, whatever case the
  // sender used.
  for (auto& [k, v] : headers) ascii_lower_in_place(k);

  Call call;
  call.name = std::move(*name);
  call.headers = std::move(headers);
  call.origin = std::move(origin);
  call.body = std::move(body);
  return call;
}

// Scans JSON text without parsing it, counting brackets and braces outside strings. It returns
// nothing while the depth stays within `limit`. Once the depth passes the limit, it returns the
// name of the top-level member being read, or an empty string when the top is an array or no name
// was seen yet. With limit 2, {"a":[[1]]} passes the limit at the second '[' and gives "a".
std::optional<std::string> too_deep(std::string_view t, std::size_t limit) {
  std::size_t depth = 0;
  // The top-level member being read: where its name starts and ends.
  std::size_t name_start = 0, name_end = 0;
  bool top_is_object = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      std::size_t open = i;
      // Skips a string and steps over the character after each backslash, so an escaped quote does
      // not end it and brackets inside strings are not counted.
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (depth == 1 && top_is_object) {
        // A text at the top of an object is a member's name when a colon follows.
        std::size_t j = i + 1;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\r')) ++j;
        // The min clamps name_end when the string is unclosed, because a trailing backslash can
        // move i one past the end.
        if (j < t.size() && t[j] == ':') name_start = open + 1, name_end = std::min(i, t.size());
      }
    } else if (c == '[' || c == '{') {
      if (depth == 0) top_is_object = c == '{';
      if (++depth > limit) {
        if (!top_is_object || name_end <= name_start) return std::string();
        // The name is parsed with its quotes so escapes are decoded; if that does not give a
        // string, the raw characters between the quotes are used instead.
        auto name = Json::parse(t.substr(name_start - 1, name_end - name_start + 2), nullptr, false);
        return name.is_string() ? name.get<std::string>() : std::string(t.substr(name_start, name_end - name_start));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers at depth zero are ignored, so stray ones never make the depth wrap.
      --depth;
    }
  }
  return std::nullopt;
}

std::string too_deep_reason() { return fmt::format("nested deeper than {} levels", kMaxJsonDepth); }

namespace {

// Keeps the part before any ';', lowercased and trimmed of spaces and tabs, so " Application/JSON
// ; charset=utf-8" gives "application/json".
std::string media_type(const std::string& content_type) {
  std::string media = ascii_lower(std::string_view(content_type).substr(0, content_type.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  return media;
}

}  // namespace

// Only JSON and raw byte bodies count; a missing header counts as neither.
bool is_bridge_body_type(const std::string* content_type) {
  if (!content_type) return false;
  std::string media = media_type(*content_type);
  return media == "application/json" || media == "application/octet-stream";
}

namespace {

// A header holding a whole number, `what` naming it in the error; nothing
// when the call does not carry it.
std::expected<std::optional<std::size_t>, std::string> whole_number_header(const Call& call, std::string_view name,
                                                                           std::string_view what) {
  const std::string* text = call.header(ascii_lower(name));
  if (!text) return std::nullopt;
  std::size_t n = 0;
  // from_chars on an unsigned type takes digits only: an empty value, a sign, spaces or trailing
  // characters are errors, and so is a value too big for size_t.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size())
    return std::unexpected(fmt::format("the call's {} `{}` is not a whole number", what, *text));
  return n;
}

}  // namespace

// Unlike whole_number_header, a missing length header is an error here, and the length must be at
// most kMaxBodyBytes.
std::expected<std::size_t, std::string> stated_body_length(const Call& call) {
  auto n = whole_number_header(call, kLengthHeader, "stated body length");
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::unexpected("the call does not state its body's length");
  if (**n > kMaxBodyBytes)
    return std::unexpected(
        fmt::format("the call's body of {} bytes is larger than the {} bytes a call may send", **n, kMaxBodyBytes));
  return **n;
}

// Consumes the StatedBody: the count of bytes actually read must equal the stated length, and the
// buffer is then cut to that length and moved out.
std::expected<Bytes, std::string> StatedBody::take(std::size_t got) && {
  if (got != stated_)
    return std::unexpected(fmt::format("the call's body does not have its stated length of {} bytes", stated_));
  bytes_.resize(stated_);
  return std::move(bytes_);
}

// The part headers come as a pair: both absent means the body is whole, and one alone is an error.
// A part must be non-empty and lie within `total`. The check is written as length > total - at so
// that at + length cannot overflow: with total 10, at 4 and length 6 pass, while at 4 and length 7
// are refused.
std::expected<std::optional<BodyPart>, std::string> stated_body_part(const Call& call, std::size_t total) {
  auto at = whole_number_header(call, kPartAtHeader, kPartAtHeader);
  if (!at) return std::unexpected(at.error());
  auto length = whole_number_header(call, kPartLengthHeader, kPartLengthHeader);
  if (!length) return std::unexpected(length.error());
  if (!*at && !*length) return std::nullopt;
  if (!*at || !*length)
    return std::unexpected(fmt::format("the call states only one of {} and {}", kPartAtHeader, kPartLengthHeader));
  BodyPart part{**at, **length};
  if (part.length == 0 || part.at > total || part.length > total - part.at)
    return std::unexpected(fmt::format("the call's body part of {} bytes at {} does not lie within its {} bytes",
                                       part.length, part.at, total));
  return part;
}

// A part continues this body only when no read is in flight, it starts exactly where the last one
// ended, and it names the same command and callback; a call with no callback header never follows.
bool PartedBody::follows(const Call& call, BodyPart part) const {
  const std::string* callback = call.header(ascii_lower(kCallbackHeader));
  return !reading_ && part.at == next_ && call.name == command_ && callback && *callback == callback_;
}

// Marks a read as in flight and returns where the part's bytes go; received must be called next to
// clear the flag.
std::uint8_t* PartedBody::begin_read(BodyPart part) {
  reading_ = true;
  return body_.data() + part.at;
}

// The read ends whatever the outcome, but next_ moves only when the full part arrived, so after a
// short part the expected start stays where it was.
std::expected<void, std::string> PartedBody::received(BodyPart part, std::size_t got) {
  reading_ = false;
  if (got != part.length)
    return std::unexpected(
        fmt::format("the call's body part at {} does not have its stated length of {} bytes", part.at, part.length));
  next_ = part.end();
  return {};
}

namespace {

std::string deep_args(std::string_view command, const std::string& key) {
  return invalid_args(key, command, too_deep_reason());
}

// The rest of an argument whose byte array came raw, with the bytes put back:
// raw in `call.byte_argument` when the command takes them there, else as the
// list of byte values the JSON road would have given.
std::expected<void, std::string> join_byte_argument(Call& call, std::string_view command, BodyForm form,
                                                    const std::string& encoded_rest) {
  // The argument header holds the rest of the JSON argument, percent-encoded, with a null where
  // the byte array belongs; the body holds the bytes themselves.
  auto rest_text = percent_decode(encoded_rest);
  if (!rest_text) return std::unexpected("the call's argument header is not valid percent-encoding");
  if (auto key = too_deep(*rest_text)) return std::unexpected(deep_args(command, *key));
  Json rest = Json::parse(*rest_text, nullptr, false);
  if (rest.is_discarded()) return std::unexpected("the call's argument header is not valid JSON");
  const std::string* at = call.header(ascii_lower(kBytesAtHeader));
  Json::json_pointer pointer;
  try {
    // A missing place, an empty place (which would name the whole argument) and an invalid JSON
    // pointer are all reported with the same text.
    if (!at || at->empty()) throw std::invalid_argument("no place");
    pointer = Json::json_pointer(*at);
  } catch (const std::exception&) {
    return std::unexpected("the call's byte array has no place in its argument");
  }
  // The place must exist and hold null, so the bytes never overwrite a value the sender gave.
  if (!rest.contains(pointer) || !rest.at(pointer).is_null())
    return std::unexpected("the call's byte array has no place in its argument");
  // The body is Bytes here, because parse_json_body calls this only after get_if found Bytes.
  auto& bytes = std::get<Bytes>(call.body);
  // When the command keeps bytes at exactly this place, they stay raw in byte_argument and the
  // null stays in the JSON. Any other place gets a list of numbers, so bytes 01 FF become [1,255].
  if (!form.keep_bytes_at.empty() && *at == form.keep_bytes_at) {
    call.byte_argument = ByteArgument{*at, std::move(bytes)};
  } else {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(bytes.size());
    for (std::uint8_t b : bytes) list.push_back(b);
    rest.at(pointer) = std::move(list);
  }
  call.body = std::move(rest);
  return {};
}

}  // namespace

// Only a Bytes body is changed; a body that is already parsed is left alone. An argument header
// sends the call to join_byte_argument. Otherwise only a body typed application/json is parsed,
// after a depth check. An empty JSON body becomes {}, and with form.raw_json the depth check still
// runs but the bytes stay unparsed.
std::expected<void, std::string> parse_json_body(Call& call, std::string_view command, BodyForm form) {
  // An empty command falls back to the call's own name, which then appears in error texts.
  if (command.empty()) command = call.name;
  auto* bytes = std::get_if<Bytes>(&call.body);
  if (!bytes) return {};
  if (const std::string* rest = call.header(ascii_lower(kArgsHeader)))
    return join_byte_argument(call, command, form, *rest);
  const std::string* type = call.header("content-type");
  if (!type || media_type(*type) != "application/json") return {};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto key = too_deep(text)) return std::unexpected(deep_args(command, *key));
  if (form.raw_json) return {};
  if (bytes->empty()) {
    call.body = Json::object();
    return {};
  }
  // Parsing does not throw: invalid JSON gives a discarded value, which is reported as an error.
  Json parsed = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("the call's body is not valid JSON");
  call.body = std::move(parsed);
  return {};
}

// Checks a batch's headers: the stated length must be at most kMaxBatchBytes and the call count
// from 1 to kMaxBatchCalls. Only the count is returned.
std::expected<std::size_t, std::string> stated_batch(const Call& batch) {
  auto length = whole_number_header(batch, kLengthHeader, "stated body length");
  if (!length) return std::unexpected(length.error());
  if (!*length) return std::unexpected("the batch does not state its body's length");
  if (**length > kMaxBatchBytes)
    return std::unexpected(fmt::format("the batch's body of {} bytes is larger than the {} bytes a batch may send",
                                       **length, kMaxBatchBytes));
  auto count = whole_number_header(batch, kBatchHeader, "number of calls");
  if (!count) return std::unexpected(count.error());
  if (!*count || **count == 0 || **count > kMaxBatchCalls)
    return std::unexpected(fmt::format("a batch holds from 1 to {} calls", kMaxBatchCalls));
  return **count;
}

// The body is one line listing the calls, a newline, then their arguments back to back with no
// separators; each entry's length says how many of those bytes are its own. With
// [["a",1,2,2],["b",4,5,3]] and arguments "{}[1]", a gets "{}" and b gets "[1]". A fault in the
// batch's shape fails the whole batch, while a bad name fails only its own call, kept as an error
// in the list.
std::expected<std::vector<std::expected<Call, std::string>>, std::string> unpack_batch(std::string_view body,
                                                                                       std::size_t count,
                                                                                       const CallOrigin& origin) {
  std::size_t end = body.find('\n');
  if (end == std::string_view::npos) return std::unexpected("the batch's body has no list of its calls");
  std::string_view list_text = body.substr(0, end);
  // The list is flat, [[name, callback, error, length], ...]: anything
  // deeper is no list of calls, and is refused before it is parsed.
  Json list = too_deep(list_text, 2) ? Json() : Json::parse(list_text, nullptr, false);
  // A list that failed the depth check or did not parse is not an array, so it fails here.
  if (!list.is_array() || list.size() != count)
    return std::unexpected(fmt::format("the batch's body does not list its {} calls", count));
  std::string_view arguments = body.substr(end + 1);
  std::vector<std::expected<Call, std::string>> calls;
  calls.reserve(count);
  std::size_t at = 0;
  for (const Json& entry : list) {
    if (!entry.is_array() || entry.size() != 4 || !entry[0].is_string() || !entry[1].is_number_unsigned() ||
        !entry[2].is_number_unsigned() || !entry[3].is_number_unsigned())
      return std::unexpected("a call in the batch is not [name, callback, error, length]");
    auto length = entry[3].get<std::uint64_t>();
    // The length is compared against what remains, so a huge value cannot overflow at + length.
    if (length > arguments.size() - at)
      return std::unexpected("the batch's arguments are shorter than its calls state");
    std::string_view argument = arguments.substr(at, length);
    at += length;
    // Each call gets the headers it would carry if sent alone: JSON content type, its callback and
    // error ids, and its length.
    Headers headers{{"content-type", "application/json"},
                    {ascii_lower(kCallbackHeader), std::to_string(entry[1].get<std::uint64_t>())},
                    {ascii_lower(kErrorHeader), std::to_string(entry[2].get<std::uint64_t>())},
                    {ascii_lower(kLengthHeader), std::to_string(length)}};
    calls.push_back(make_call(entry[0].get_ref<const std::string&>(), std::move(headers),
                              Bytes(argument.begin(), argument.end()), origin));
  }
  // Leftover argument bytes after the last call fail the whole batch.
  if (at != arguments.size()) return std::unexpected("the batch's arguments are longer than its calls state");
  return calls;
}

namespace {

// The answers of one batch while its calls run. Main thread only.
struct BatchAnswers {
  // One slot per call, filled by index, so answers keep the calls' order whatever order they
  // arrive in; slots of calls answered alone are never written.
  std::vector<BatchAnswer> answers;
  // The number of calls still unanswered, plus one held by run_batch; done runs when it reaches
  // zero.
  std::size_t waiting = 0;
  std::function<void(std::vector<BatchAnswer>)> done;

  void take(std::size_t index, Answer answer) {
    answers[index] = std::move(answer);
    settle();
  }
  void settle() {
    if (--waiting == 0) done(std::move(answers));
  }
};

}  // namespace

// A call claimed by `alone` is settled at once and its slot left empty. A call that failed to
// unpack is answered with its error straight away. Every other call goes to dispatch with a
// responder bound to its index. The shared BatchAnswers lives as long as any responder holds it.
void run_batch(std::vector<std::expected<Call, std::string>> calls, const std::function<bool(const Call&)>& alone,
               const std::function<void(Call, Responder)>& dispatch,
               std::function<void(std::vector<BatchAnswer>)> done) {
  auto batch = std::make_shared<BatchAnswers>();
  batch->answers.resize(calls.size());
  // One more than the calls, taken back below, so that calls answered at
  // once do not finish the batch before the last is dispatched.
  batch->waiting = calls.size() + 1;
  batch->done = std::move(done);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] && alone(*calls[i])) {
      batch->settle();
      continue;
    }
    Responder respond([batch, i](Answer answer) { batch->take(i, std::move(answer)); });
    if (calls[i]) dispatch(std::move(*calls[i]), std::move(respond));
    else respond(fail(calls[i].error()));
  }
  // Releases run_batch's own count; if every call has already been answered, done runs here.
  batch->settle();
}

// Writes a header line with each answer's status, content type and body length, then all the
// bodies back to back in the same order. An ok JSON "{}" followed by an alone slot gives
// [["ok","application/json",2],["alone","",0]], a newline, then {}.
Reply encode_batch(std::vector<BatchAnswer> answers) {
  std::vector<EncodedAnswer> encoded;
  encoded.reserve(answers.size());
  std::string out = "[";
  std::size_t bodies = 0;
  for (BatchAnswer& answer : answers) {
    // A comma goes before every entry after the first, since out starts as the one-character "[".
    if (out.size() > 1) out += ',';
    if (!answer) {
      // An empty EncodedAnswer keeps `encoded` aligned with the list, so the bodies are appended
      // in list order.
      encoded.emplace_back();
      out += R"(["alone","",0])";
      continue;
    }
    encoded.push_back(encode_answer(std::move(*answer)));
    const EncodedAnswer& e = encoded.back();
    out += fmt::format(R"(["{}","{}",{}])", e.ok ? "ok" : "error", e.content_type, e.body.size());
    bodies += e.body.size();
  }
  out += "]\n";
  out.reserve(out.size() + bodies);
  for (const EncodedAnswer& e : encoded) out += e.body;
  return Reply{Reply::Kind::Bytes, std::move(out)};
}

EncodedAnswer encode_answer(Answer answer) {
  // A failed answer is sent with ok false and its error written out by dump_json.
  if (!answer) return {false, "application/json", dump_json(answer.error())};
  switch (answer->kind) {
    case Reply::Kind::Json: return {true, "application/json", std::move(answer->data)};
    case Reply::Kind::Text: return {true, "text/plain", std::move(answer->data)};
    case Reply::Kind::Bytes: return {true, "application/octet-stream", std::move(answer->data)};
  }
  // Reached only for a kind other than the three handled above.
  return {false, "application/json", Json("unknown answer kind").dump()};
}

}  // namespace shell::ipc
