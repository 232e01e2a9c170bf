/*
 * Converts between raw bytes and UTF-8 text in which each character stands for one byte of the
 * same value. Bytes below 0x80 pass through unchanged, higher bytes become two-byte sequences, and
 * the reverse direction accepts only those two-byte forms.
 */
#include "byte_string.hpp"

namespace app::http {

std::string bytes_to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // The top two bits go into the lead byte and the low six into the continuation byte: 0xE9
      // becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> text_to_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    // Only the two-byte forms of U+0080 to U+00FF: lead byte C2 or C3.
    if ((b != 0xC2 && b != 0xC3) || i + 1 == text.size()) return std::nullopt;
    auto next = static_cast<unsigned char>(text[i + 1]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // The lead's low two bits become the byte's top bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    out.push_back(static_cast<char>(((b & 0x03) << 6) | (next & 0x3F)));
    ++i;
  }
  return out;
}

}  // namespace app::http
