#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace shell {

// Why a whole-file write failed: the system's error number, and whether the
// target could not even be opened (a folder, a missing parent) or the write
// itself failed. Nothing was changed either way.
struct WriteFailure {
  bool opening = false;
  int error = 0;
};

// Replaces the file at `target` (a full, normalised path) with `data`, whole
// or not at all: the bytes go to a new file beside it, reach the disk, and
// are renamed over the target, and the folder's entry is flushed too. A crash
// at any point leaves the old contents or the new ones. An existing file
// keeps its permission bits, and its replacement never holds looser ones
// meanwhile; a new file gets `new_file_mode` (less the umask). The parent
// folder must exist. The temporary file is removed on failure.
std::expected<void, WriteFailure> write_whole_file(const std::string& target, std::span<const std::uint8_t> data,
                                                   mode_t new_file_mode = 0666);

// The same for the entry `name` of the open folder `folder` (a descriptor
// opened for reading): the new file is made and renamed within that folder
// only, whatever its path leads to meanwhile. A link named `name` is
// replaced, not followed.
std::expected<void, WriteFailure> write_whole_file_at(int folder, const std::string& name,
                                                      std::span<const std::uint8_t> data, mode_t new_file_mode = 0666);

// The prefix and suffix of the temporary files, for tests that look for them.
inline constexpr const char* kTempPrefix = ".";
inline constexpr const char* kTempSuffix = ".tmp";

}  // namespace shell
