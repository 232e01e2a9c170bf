#pragma once

#include <string_view>

#include "shell/permissions.hpp"

namespace app {

// The resolved permission table; `window_pattern` is parsed as a glob, and a
// failed parse is a fatal stop.
shell::ResolvedPermissionTable build_permission_table(std::string_view window_pattern = "main");

}  // namespace app
