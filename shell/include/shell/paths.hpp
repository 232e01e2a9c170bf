#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::paths {

// Paths here are texts with the platform separator "/", worked on by their
// text alone: nothing is looked up on disk, so symbolic links are not followed.

inline constexpr char kSeparator = '/';

bool is_absolute(std::string_view path);

// "." parts dropped, ".." removing the part before it (and nothing above the
// root), repeated and trailing separators folded. An empty result is ".".
std::string normalize(std::string_view path);

// Every non-empty part gets a separator between it and the next, then the
// whole is normalised. No parts, or only empty ones, give ".".
std::string join(const std::vector<std::string>& parts);

// Like join, but from the right: the last absolute part starts the result,
// and without one the result starts at `cwd`.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);

// The last component (trailing separators ignored), without `ext` when it
// ends with it and is longer than it; nullopt for the root or an empty path.
std::optional<std::string> basename(std::string_view path, std::string_view ext = {});

// The path without its last component: "." for a bare name, "/" for a
// component right below the root or the root itself.
std::string dirname(std::string_view path);

// The extension of the last component without its dot ("" when it has none;
// a leading dot, as in ".profile", starts no extension).
std::string extname(std::string_view path);

}  // namespace shell::paths
