#pragma once

// The file-system group's calls into the system, one implementation per
// platform (file_system_posix.cpp, file_system_windows.cpp). A failure is the
// text the page sees, with the system's own description of the error.

#include <expected>
#include <memory>
#include <string>

#include "shell/command.hpp"

namespace app::groups::fs_system {

// A file open for reading, held for the page; closed when its id is released.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
};

// Opens the regular file at `path` for reading while letting others read,
// write and delete it. Fails while another program holds it open for writing
// (and, where the system has share modes, without letting others read).
std::expected<std::shared_ptr<OpenFile>, std::string> open_shared(const std::string& path);

// The whole regular file, up to the group's ceiling.
std::expected<shell::Bytes, std::string> read_whole(const std::string& path);

// Whether something is at `path`, links followed; what cannot be examined
// counts as missing.
bool exists(const std::string& path);

// The stat answer: the file information the page reads, and the system's
// further fields.
std::expected<shell::Json, std::string> stat_path(const std::string& path);

// The read_dir answer, written as JSON text.
std::expected<std::string, std::string> read_dir(const std::string& path);

std::expected<void, std::string> make_dir(const std::string& path, bool recursive);

// The text of the system error that a whole-file write failed with.
std::string write_error_text(int error);

// More than any file the page reads (a replay is tens of MiB); a file
// claiming or yielding more is refused rather than held in memory.
inline constexpr std::size_t kReadCeiling = std::size_t{1} << 30;

std::string open_error(const std::string& path, std::string_view reason);
std::string read_error(const std::string& path, std::string_view reason);
std::string read_dir_error(const std::string& path, std::string_view reason);
std::string stat_error(const std::string& path, std::string_view reason);
std::string mkdir_error(const std::string& path, std::string_view reason);

// One listed entry as the read_dir answer writes it.
void append_entry(std::string& out, std::string_view name, bool is_directory, bool is_file, bool is_link);

}  // namespace app::groups::fs_system
