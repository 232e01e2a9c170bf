/*
 * Maps errno-style codes to the C library's message text through strerror.
 */
#include <cerrno>
#include <cstring>

#include "shell/system_error.hpp"

namespace shell {

std::string system_error_text(int code) { return std::strerror(code); }

std::string last_system_error_text() { return system_error_text(errno); }

}  // namespace shell
