/*
 * Decodes "data:" URLs. The text after the first colon and before any '#' is split at the first
 * comma into a media type and a payload. The payload is always percent-decoded, then
 * base64-decoded when the media type's last parameter is "base64" in any case. That parameter is
 * removed from the stored type.
 */
#include "data_url.hpp"

#include <algorithm>
#include <cctype>

#include "shell/text.hpp"

namespace app::http {
namespace {

bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

shell::Bytes percent_decode(std::string_view s) {
  std::string text = shell::percent_decode_lenient(s);
  return shell::Bytes(text.begin(), text.end());
}

int base64_value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The web's forgiving base64: white space ignored, padding optional, any
// other stray character an error.
std::expected<shell::Bytes, std::string> forgiving_base64(const shell::Bytes& in) {
  std::string s;
  for (std::uint8_t c : in)
    if (!ascii_ws(static_cast<char>(c))) s.push_back(static_cast<char>(c));
  // Padding is stripped only from a length that is a multiple of 4, so "QQ==" becomes "QQ". A
  // stray "=" in any other place stays and then fails as a non-alphabet character.
  if (s.size() % 4 == 0 && s.ends_with("==")) s.resize(s.size() - 2);
  else if (s.size() % 4 == 0 && s.ends_with("=")) s.resize(s.size() - 1);
  // A remainder of 1 leaves only 6 bits, less than a byte. Remainders of 2 or 3 yield 1 or 2
  // bytes, and the spare bits are dropped.
  if (s.size() % 4 == 1) return std::unexpected(std::string("failed to decode data url into bytes"));
  shell::Bytes out;
  out.reserve(s.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = base64_value(static_cast<std::uint8_t>(c));
    if (v < 0) return std::unexpected(std::string("failed to decode data url into bytes"));
    // For "QQ", 'Q' is 16, so after two characters acc is 1040 with 12 bits. The step drops bits
    // to 4 and pushes (1040 >> 4) & 0xFF = 65, the byte 'A'.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::expected<DataUrl, std::string> decode_data_url(std::string_view url) {
  // Without a colon, find gives npos, and npos + 1 wraps to 0, so the whole string is taken.
  std::string_view rest = url.substr(url.find(':') + 1);
  rest = rest.substr(0, rest.find('#'));
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("failed to process data url"));
  std::string_view mime = trim(rest.substr(0, comma));
  shell::Bytes body = percent_decode(rest.substr(comma + 1));

  bool base64 = false;
  // Only the last parameter is tested: "image/png; BASE64 " gives the type "image/png" with base64
  // on.
  if (std::size_t semi = mime.rfind(';'); semi != std::string_view::npos) {
    std::string tail = shell::ascii_lower(trim(mime.substr(semi + 1)));
    if (tail == "base64") {
      base64 = true;
      mime = trim(mime.substr(0, semi));
    }
  }
  DataUrl out;
  // A type made only of parameters gets "text/plain" put in front: ";charset=utf-8" becomes
  // "text/plain;charset=utf-8".
  if (mime.empty()) out.mime = "text/plain;charset=US-ASCII";
  else if (mime.front() == ';') out.mime = "text/plain" + std::string(mime);
  else out.mime = std::string(mime);
  if (base64) {
    auto decoded = forgiving_base64(body);
    if (!decoded) return std::unexpected(decoded.error());
    out.body = std::move(*decoded);
  } else {
    out.body = std::move(body);
  }
  return out;
}

}  // namespace app::http
