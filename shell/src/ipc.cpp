#include "shell/ipc.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace shell::ipc {

std::expected<std::string, std::string> make_invoke_key() {
  std::array<unsigned char, 32> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot read the system's random source: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : raw) key += fmt::format("{:02x}", b);
  return key;
}

bool keys_equal(std::string_view expected, std::string_view given) {
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(fmt::format("malformed percent-encoding in `{}`", text));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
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
  if (encoded_name.starts_with('/')) encoded_name.remove_prefix(1);
  auto name = percent_decode(encoded_name);
  if (!name) return std::unexpected(fmt::format("invalid command name: {}", name.error()));
  if (!is_valid_utf8(*name)) return std::unexpected("invalid command name: not valid UTF-8");

  for (auto& [k, v] : headers)
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  Call call;
  call.name = std::move(*name);
  call.headers = std::move(headers);
  call.origin = std::move(origin);
  call.body = std::move(body);
  return call;
}

std::expected<void, std::string> parse_json_body(Call& call) {
  auto* bytes = std::get_if<Bytes>(&call.body);
  const std::string* type = call.header("content-type");
  if (!bytes || !type) return {};
  std::string media = type->substr(0, type->find(';'));
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media != "application/json") return {};
  if (bytes->empty()) {
    call.body = Json::object();
    return {};
  }
  Json parsed = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("the call's body is not valid JSON");
  call.body = std::move(parsed);
  return {};
}

EncodedAnswer encode_answer(const Answer& answer) {
  if (!answer) return {false, "application/json", dump_json(answer.error())};
  switch (answer->kind) {
    case Reply::Kind::Json: return {true, "application/json", answer->data};
    case Reply::Kind::Text: return {true, "text/plain", answer->data};
    case Reply::Kind::Bytes: return {true, "application/octet-stream", answer->data};
  }
  return {false, "application/json", Json("unknown answer kind").dump()};
}

}  // namespace shell::ipc
