/*
 * Converts between UTF-8 and UTF-16 with the Windows code-page functions. Invalid input is
 * rejected rather than having characters substituted.
 */
#include <limits>

#include "shell/win32.hpp"

namespace shell::win32 {

std::optional<std::wstring> to_wide(std::string_view text) {
  // Empty input returns at once, since a zero length makes the conversion call fail.
  if (text.empty()) return std::wstring();
  // The API takes int lengths, so longer input is refused rather than truncated.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  int size = static_cast<int>(text.size());
  // A first call with no buffer returns the needed length. A result of 0 means the bytes were not
  // valid UTF-8.
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  int size = static_cast<int>(text.size());
  // Same two-pass sizing. WC_ERR_INVALID_CHARS makes unpaired surrogates fail instead of being
  // replaced.
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace shell::win32
