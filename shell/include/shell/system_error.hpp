#pragma once

#include <string>

namespace shell {

// The system's own description of an error number: errno's on POSIX, a
// Win32 error code (GetLastError) on Windows. In UTF-8, without a line end.
std::string system_error_text(int code);

// The description of the calling thread's last error (errno, GetLastError).
std::string last_system_error_text();

}  // namespace shell
