#include "src/context/permission_table.hpp"

#include <fmt/format.h>

#include "shell/fatal.hpp"

namespace app {

shell::ResolvedPermissionTable build_permission_table(std::string_view window_pattern) {
  auto glob = shell::Glob::parse(window_pattern);
  if (!glob) shell::fatal_stop(fmt::format("expected a value but the result held an error: {}", glob.error()));
  shell::ResolvedPermissionTable table;
  return table;
}

}  // namespace app
