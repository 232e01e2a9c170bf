/*
 * Turns Windows error codes into UTF-8 message text. It asks the system for its own wording and
 * falls back to a numbered line when no usable text comes back.
 */
#include <fmt/format.h>

#include "shell/system_error.hpp"
#include "shell/win32.hpp"

namespace shell {

std::string system_error_text(int code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and writes its address into text; LocalFree releases it below.
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view message(text ? text : L"", n);
  // The system ends its texts with a line break.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.remove_suffix(1);
  auto out = win32::to_utf8(message);
  if (text) ::LocalFree(text);
  // A failed lookup, a failed conversion or a text that trims to nothing all give a line such as
  // system error 1234.
  if (!out || out->empty()) return fmt::format("system error {}", static_cast<unsigned long>(code));
  return *out;
}

std::string last_system_error_text() { return system_error_text(static_cast<int>(::GetLastError())); }

}  // namespace shell
