#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace app::groups {

// Replaces the file at `target` (a full, normalised path) with `data`, whole
// or not at all: the bytes go to a new file beside it, reach the disk, and
// are renamed over the target, and the folder's entry is flushed too. A crash
// at any point leaves the old contents or the new ones. An existing file
// keeps its permission bits. The parent folder must exist. Failures are the
// page's texts, naming `target`; the temporary file is removed.
std::expected<void, std::string> write_whole_file(const std::string& target, std::span<const std::uint8_t> data);

// The prefix and suffix of the temporary files, for tests that look for them.
inline constexpr const char* kTempPrefix = ".";
inline constexpr const char* kTempSuffix = ".tmp";

}  // namespace app::groups
