#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::paths {

// Paths here are texts worked on by their text alone: nothing is looked up on
// disk, so symbolic links are not followed. Each function follows the rules
// of a style, the running system's unless told otherwise:
// - posix: "/" separates, and a path that starts with it is absolute.
// - windows: "\" and "/" both separate, results are written with "\". A path
//   is absolute below a drive's root ("C:\") or a share ("\\server\share\");
//   "\x" (the current drive's root) and "C:x" (drive C's current folder) are
//   relative.
enum class Style { posix, windows };
#ifdef _WIN32
inline constexpr Style kNative = Style::windows;
#else
inline constexpr Style kNative = Style::posix;
#endif
constexpr char separator(Style style) { return style == Style::windows ? '\\' : '/'; }
inline constexpr char kSeparator = separator(kNative);
constexpr bool is_separator(char c, Style style = kNative) {
  return c == '/' || (style == Style::windows && c == '\\');
}

bool is_absolute(std::string_view path, Style style = kNative);

// "." parts dropped, ".." removing the part before it (and nothing above the
// root), repeated and trailing separators folded. An empty result is ".".
std::string normalize(std::string_view path, Style style = kNative);

// Every non-empty part gets a separator between it and the next, then the
// whole is normalised. No parts, or only empty ones, give ".".
std::string join(const std::vector<std::string>& parts, Style style = kNative);

// Like join, but from the right: the last absolute part starts the result,
// and without one the result starts at `cwd`.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd, Style style = kNative);

// The last component (trailing separators ignored), without `ext` when it
// ends with it and is longer than it; nullopt for a root or an empty path.
std::optional<std::string> basename(std::string_view path, std::string_view ext = {}, Style style = kNative);

// The path without its last component, as written: "." for a bare name, the
// root for a component right below the root or the root itself.
std::string dirname(std::string_view path, Style style = kNative);

// The extension of the last component without its dot ("" when it has none;
// a leading dot, as in ".profile", starts no extension).
std::string extname(std::string_view path, Style style = kNative);

// A folder's path as UTF-8 text, whatever the system's own encoding.
std::string text_of(const std::filesystem::path& path);

}  // namespace shell::paths
