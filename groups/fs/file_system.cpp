#include "file_system.hpp"

#include <fmt/format.h>
#include <iterator>

namespace app::groups::fs_system {

std::string open_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to open file at path: {} with error: {}", path, reason);
}

std::string read_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to read file as text at path: {} with error: {}", path, reason);
}

std::string read_dir_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to read directory at path: {} with error: {}", path, reason);
}

std::string stat_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to get metadata of path: {} with error: {}", path, reason);
}

std::string mkdir_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to create directory at path: {} with error: {}", path, reason);
}

void append_entry(std::string& out, std::string_view name, bool is_directory, bool is_file, bool is_link) {
  // Written as text: a folder of thousands of replays is listed at every pass,
  // and a JSON tree of one object per entry cost more than reading the folder.
  if (out.size() > 1) out += ',';
  fmt::format_to(std::back_inserter(out), R"({{"name":{},"isDirectory":{},"isFile":{},"isSymlink":{}}})",
                 shell::dump_json(shell::Json(name)), is_directory, is_file, is_link);
}

}  // namespace app::groups::fs_system
