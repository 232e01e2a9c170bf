#pragma once

#include <string>
#include <string_view>

namespace shell {

// A folder's text as a path glob that matches only itself: each glob
// character escaped.
std::string escape_glob(std::string_view text);

}  // namespace shell
