#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>

#include "shell/paths.hpp"
#include "shell/permission_check.hpp"

namespace shell {

std::optional<std::string> resolve_on_disk(std::string_view path) {
  // As the system counts: more links than this on one path is a loop.
  constexpr int kMaxLinks = 40;
  auto split = [](std::string_view text, std::deque<std::string>& into, bool front) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t end = text.find(paths::kSeparator, at);
      if (end == std::string_view::npos) end = text.size();
      if (end > at) parts.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (front) into.insert(into.begin(), parts.begin(), parts.end());
    else into.insert(into.end(), parts.begin(), parts.end());
  };
  auto child = [](const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + paths::kSeparator + std::string(name);
  };

  std::deque<std::string> pending;
  split(path, pending, false);
  // `done` exists and holds no link; once a component is missing, the rest is
  // only text.
  std::string done = "/";
  bool missing = false;
  int links = 0;
  std::string target(PATH_MAX, '\0');
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      done = paths::dirname(done);
      continue;
    }
    std::string next = child(done, part);
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    std::string_view to(target.data(), static_cast<std::size_t>(n));
    // A relative target goes on from the link's folder, which is `done`.
    if (paths::is_absolute(to)) done = "/";
    split(to, pending, true);
  }
  return done;
}

}  // namespace shell
