#include "shell/paths.hpp"

namespace shell::paths {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find(kSeparator, i);
    if (next == std::string_view::npos) next = path.size();
    if (next > i) out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

std::string_view trim_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == kSeparator) path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == kSeparator; }

std::string normalize(std::string_view path) {
  bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    // An empty part adds nothing; a separator appended for it would turn a
    // relative result into one that starts at the root.
    if (part.empty()) continue;
    if (!joined.empty() && joined.back() != kSeparator) joined += kSeparator;
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::vector<std::string> used;
  std::size_t start = 0;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (is_absolute(parts[i])) {
      start = i;
      break;
    }
  }
  if (parts.empty() || !is_absolute(parts[start])) {
    used.emplace_back(cwd);
    start = 0;
  }
  for (std::size_t i = start; i < parts.size(); ++i) used.push_back(parts[i]);
  return join(used);
}

std::optional<std::string> basename(std::string_view path, std::string_view ext) {
  std::string_view trimmed = trim_trailing(path);
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  std::size_t slash = trimmed.rfind(kSeparator);
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  std::string_view trimmed = trim_trailing(path);
  if (trimmed.empty()) return ".";
  if (trimmed == "/") return "/";
  std::size_t slash = trimmed.rfind(kSeparator);
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = trimmed.substr(0, slash);
  while (parent.size() > 1 && parent.back() == kSeparator) parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

std::string extname(std::string_view path) {
  auto name = basename(path);
  if (!name) return "";
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name->substr(dot + 1);
}

}  // namespace shell::paths
