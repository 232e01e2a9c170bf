#pragma once

#include <string_view>

namespace app::http {

// The trusted root certificates that the program carries (PEM), embedded at
// build time from the system's bundle; never read from the system at run time.
std::string_view carried_roots();

}  // namespace app::http
