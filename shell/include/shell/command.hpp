#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The body of a page command: a JSON argument object, or raw bytes.
using Body = std::variant<Json, Bytes>;

// Request headers of one call, names in lower case, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a call comes from.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling page's URL
};

// A byte array of the argument that crossed raw: its place in the argument
// (a JSON pointer; the tree holds null there) and its bytes.
struct ByteArgument {
  std::string at;
  Bytes bytes;
};

struct Call {
  std::string name;  // the full name as the page sent it
  Body body;
  Headers headers;
  CallOrigin origin;
  // Set only for a command that takes its byte array raw (Command::raw_bytes_at).
  std::optional<ByteArgument> byte_argument = {};

  const std::string* header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return &v;
    return nullptr;
  }
};

// JSON text of `value`; bytes that are not UTF-8 in its texts (a file name,
// say) become U+FFFD instead of failing the whole answer.
inline std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A successful answer: JSON, text or raw bytes; the page's bridge reads it by
// its content type.
struct Reply {
  enum class Kind { Json, Text, Bytes };
  Kind kind = Kind::Json;
  std::string data;

  static Reply json(const Json& value) { return {Kind::Json, dump_json(value)}; }
  static Reply null() { return {Kind::Json, "null"}; }
  static Reply text(std::string value) { return {Kind::Text, std::move(value)}; }
  static Reply bytes(std::string_view raw) { return {Kind::Bytes, std::string(raw)}; }
  static Reply bytes(const Bytes& raw) { return {Kind::Bytes, std::string(raw.begin(), raw.end())}; }
};

// An answer: a reply, or the error value the page's call is rejected with
// (a JSON text for every command failure).
using Answer = std::expected<Reply, Json>;

inline Answer fail(std::string text) { return std::unexpected(Json(std::move(text))); }

// Answers one call exactly once, from any thread. A responder dropped without
// answering rejects the call, so the page never waits for ever.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  void operator()(Answer answer) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    (*sink)(std::move(answer));
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  void drop() {
    if (sink_) (*this)(fail("the command ended without an answer"));
  }
  std::unique_ptr<Sink> sink_;
};

}  // namespace shell
