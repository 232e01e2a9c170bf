#pragma once

#include <string>
#include <string_view>

namespace shell {

// The name of a new temporary file beside the file `name` that it replaces.
std::string temp_sibling_name(std::string_view name);

}  // namespace shell
