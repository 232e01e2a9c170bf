#include "shell/paths.hpp"

namespace shell::paths {
namespace {

// A path split by its text: the root as written (empty for a relative path),
// whether it holds a root folder (so ".." stops there), and the components.
struct Parts {
  std::string_view root;
  bool rooted = false;
  std::vector<std::string_view> components;
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the next separator at or after `from` is, or the end.
std::size_t next_separator(std::string_view path, std::size_t from, Style style) {
  while (from < path.size() && !is_separator(path[from], style)) ++from;
  return from;
}

// The length of the root at the start of `path`, and whether it is one.
std::size_t root_length(std::string_view path, Style style, bool& rooted) {
  rooted = false;
  if (path.empty()) return 0;
  if (style == Style::windows) {
    if (path.size() >= 2 && is_separator(path[0], style) && is_separator(path[1], style)) {
      // "\\server\share\": both names are needed; without them the leading
      // separators stand for the current drive's root.
      std::size_t server_end = next_separator(path, 2, style);
      std::size_t share_end = next_separator(path, server_end + 1, style);
      if (server_end > 2 && server_end < path.size() && share_end > server_end + 1) {
        rooted = true;
        return share_end < path.size() ? share_end + 1 : share_end;
      }
    }
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
      rooted = path.size() > 2 && is_separator(path[2], style);
      return rooted ? 3 : 2;
    }
  }
  if (is_separator(path[0], style)) {
    rooted = true;
    return 1;
  }
  return 0;
}

Parts split(std::string_view path, Style style) {
  Parts parts;
  std::size_t i = root_length(path, style, parts.rooted);
  parts.root = path.substr(0, i);
  while (i < path.size()) {
    std::size_t next = next_separator(path, i, style);
    if (next > i) parts.components.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return parts;
}

// The root in its written-out form: separators as the style writes them, and
// a share's root ending with one.
std::string root_text(const Parts& parts, Style style) {
  std::string out(parts.root);
  for (char& c : out)
    if (is_separator(c, style)) c = separator(style);
  if (parts.rooted && !out.empty() && out.back() != separator(style)) out += separator(style);
  return out;
}

}  // namespace

bool is_absolute(std::string_view path, Style style) {
  bool rooted = false;
  std::size_t root = root_length(path, style, rooted);
  if (style == Style::posix) return rooted;
  // Below a drive's root or a share; a lone "\" is the current drive's.
  return rooted && root > 1;
}

std::string normalize(std::string_view path, Style style) {
  Parts parts = split(path, style);
  std::vector<std::string_view> kept;
  for (std::string_view part : parts.components) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!parts.rooted) {
        kept.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = root_text(parts, style);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += separator(style);
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& parts, Style style) {
  std::string joined;
  for (const std::string& part : parts) {
    // An empty part adds nothing; a separator appended for it would turn a
    // relative result into one that starts at the root.
    if (part.empty()) continue;
    if (!joined.empty() && !is_separator(joined.back(), style)) joined += separator(style);
    joined += part;
  }
  return normalize(joined, style);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd, Style style) {
  std::vector<std::string> used;
  std::size_t start = 0;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (is_absolute(parts[i], style)) {
      start = i;
      break;
    }
  }
  if (parts.empty() || !is_absolute(parts[start], style)) {
    used.emplace_back(cwd);
    start = 0;
  }
  for (std::size_t i = start; i < parts.size(); ++i) used.push_back(parts[i]);
  return join(used, style);
}

std::optional<std::string> basename(std::string_view path, std::string_view ext, Style style) {
  Parts parts = split(path, style);
  if (parts.components.empty()) return std::nullopt;
  std::string_view name = parts.components.back();
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path, Style style) {
  Parts parts = split(path, style);
  if (parts.components.size() < 2) return parts.root.empty() ? "." : std::string(parts.root);
  // Up to the end of the component before the last, as written.
  std::string_view before = parts.components[parts.components.size() - 2];
  return std::string(path.substr(0, static_cast<std::size_t>(before.data() + before.size() - path.data())));
}

std::string extname(std::string_view path, Style style) {
  auto name = basename(path, {}, style);
  if (!name) return "";
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name->substr(dot + 1);
}

std::string text_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace shell::paths
