#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <fmt/format.h>

#include "path_glob.hpp"
#include "shell/atomic_write.hpp"
#include "shell/paths.hpp"
#include "shell/permission_check.hpp"

// The path scopes' look at the disk: what a path names there, through
// descriptors.
namespace shell {
namespace {

bool has_glob_character(std::string_view text) { return text.find_first_of("*?[]\\") != std::string_view::npos; }

}  // namespace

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

// What the system is asked about paths on disk, in a few small calls.
namespace {

// Each open follows the path's links; on failure the handle is empty and
// errno says why.
FileHandle open_following(std::string_view path, int flags) {
  return FileHandle(::open(std::string(path).c_str(), flags | O_CLOEXEC | O_NOCTTY));
}

// Only to look at: nothing is read or started, whatever kind of file it names.
FileHandle open_to_look(std::string_view path) { return open_following(path, O_PATH); }

FileHandle open_folder(std::string_view path) { return open_following(path, O_RDONLY | O_DIRECTORY); }

// The entry `name` of `folder`, to look at.
FileHandle open_to_look_in(const FileHandle& folder, const std::string& name) {
  return FileHandle(::openat(folder.get(), name.c_str(), O_PATH | O_CLOEXEC));
}

// The link by which this process reaches its own open descriptor `fd`.
std::string descriptor_link(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// What `handle` names, opened anew to be read: never by its path again.
FileHandle reopen_to_read(const FileHandle& handle) {
  return open_following(descriptor_link(handle.get()), O_RDONLY | O_NONBLOCK);
}

// What a folder is, to tell whether it is still the one last resolved.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<Identity> identity_of(const FileHandle& handle) {
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// The folder at `place` itself, not one a link there leads to.
std::optional<Identity> identity_at(const std::string& place) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

bool is_regular(const FileHandle& handle) {
  struct stat st {};
  return ::fstat(handle.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_link_in(const FileHandle& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string child_of(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out != "/") out += paths::kSeparator;
  out += name;
  return out;
}

// A pattern split where its leading folder ends: the folder variable's folder
// and the components after it up to the first one with a glob character.
struct Split {
  std::string base;  // normalised
  std::string rest;  // "" when the pattern is its folder
};

std::optional<Split> split_pattern(std::string_view pattern, const FolderLookup& folders) {
  std::string literal;
  std::string_view rest;
  if (pattern.starts_with('$')) {
    std::size_t slash = pattern.find(paths::kSeparator);
    auto dir = base_dir_from_variable(pattern.substr(0, slash));
    auto folder = dir ? folders(*dir) : std::nullopt;
    if (!folder || !paths::is_absolute(folder->string())) return std::nullopt;
    literal = folder->string();
    rest = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash + 1);
  } else if (paths::is_absolute(pattern)) {
    literal = "/";
    rest = pattern.substr(1);
  } else {
    return std::nullopt;
  }
  while (!rest.empty()) {
    std::size_t end = rest.find(paths::kSeparator);
    std::string_view part = rest.substr(0, end);
    if (has_glob_character(part)) break;
    literal = child_of(literal, part);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return Split{paths::normalize(literal), std::string(rest)};
}

// The glob of a pattern whose folder lies at `place`.
std::optional<Glob> glob_at(std::string_view place, const std::string& rest) {
  std::string text = escape_glob(place);
  if (!rest.empty()) text = child_of(text, rest);
  auto glob = Glob::parse(text, paths::kSeparator);
  if (!glob) return std::nullopt;
  return std::move(*glob);
}

}  // namespace

std::optional<std::string> PathScope::place_of(const FileHandle& handle) {
  // The system keeps, for each open descriptor, the path that reaches what it
  // names now; anything else ("(unreachable)", a pipe) is no place on disk.
  std::string link = descriptor_link(handle.get());
  std::string out(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (!paths::is_absolute(out)) return std::nullopt;
  return out;
}

struct PathScope::Pattern {
  Glob written;
  std::size_t base = 0;  // in bases_
  std::string rest;
};

// The scope folders as last found on disk, and the patterns with them.
struct PathScope::Resolved {
  struct Base {
    std::optional<Identity> identity;  // nullopt: not there, or not yet resolved
    std::optional<std::string> place;
  };
  std::mutex mutex;
  std::vector<Base> bases;
  std::vector<Glob> allow, deny;
};

PathScope::PathScope() : resolved_(std::make_unique<Resolved>()) {}
PathScope::PathScope(PathScope&&) noexcept = default;
PathScope::~PathScope() = default;

PathScope PathScope::from(const std::vector<const ScopeEntryLists*>& scopes, const FolderLookup& folders) {
  PathScope scope;
  auto add = [&](const std::string& text, std::vector<Pattern>& into) {
    auto written = expand_path_pattern(text, folders);
    auto split = split_pattern(text, folders);
    if (!written || !split) return;
    auto glob = Glob::parse(*written, paths::kSeparator);
    if (!glob) return;
    auto known = std::find(scope.bases_.begin(), scope.bases_.end(), split->base);
    std::size_t base = static_cast<std::size_t>(known - scope.bases_.begin());
    if (known == scope.bases_.end()) scope.bases_.push_back(split->base);
    into.push_back(Pattern{std::move(*glob), base, std::move(split->rest)});
  };
  auto add_all = [&](const std::vector<Json>& entries, std::vector<Pattern>& into) {
    for (const Json& entry : entries) {
      if (!entry.is_object()) continue;
      auto path = entry.find("path");
      if (path != entry.end() && path->is_string()) add(path->get_ref<const std::string&>(), into);
    }
  };
  for (const ScopeEntryLists* lists : scopes) {
    add_all(lists->allowEntries, scope.allow_);
    add_all(lists->denyEntries, scope.deny_);
  }
  add(fmt::format("$APPLOCALDATA/{}", kCookieJarName), scope.deny_);
  add(fmt::format("$APPLOCALDATA/{}{}.*{}", kTempPrefix, kCookieJarName, kTempSuffix), scope.deny_);
  scope.resolved_->bases.resize(scope.bases_.size());
  return scope;
}

bool PathScope::matches_as_written(std::string_view path) const {
  for (const Pattern& p : deny_)
    if (p.written.matches(path)) return false;
  for (const Pattern& p : allow_)
    if (p.written.matches(path)) return true;
  return false;
}

bool PathScope::passes_on_disk(std::string_view place) const {
  // Each scope folder is resolved once and kept while it stays the folder it
  // was; one replaced since (by a link, say) is resolved again, as it is now.
  std::vector<std::optional<Identity>> now;
  now.reserve(bases_.size());
  for (const std::string& base : bases_) now.push_back(identity_of(base));

  std::lock_guard lock(resolved_->mutex);
  auto& known = resolved_->bases;
  bool changed = false;
  for (std::size_t i = 0; i < bases_.size(); ++i) {
    // Still the same folder, and still at the place found for it (a folder
    // moved away and linked from its old place is the same folder elsewhere).
    if (now[i] && known[i].identity == now[i] && known[i].place && identity_at(*known[i].place) == now[i]) continue;
    changed = true;
    known[i] = {};
    FileHandle folder = now[i] ? open_to_look(bases_[i]) : FileHandle();
    if (folder) {
      known[i].identity = identity_of(folder);
      known[i].place = place_of(folder);
    } else {
      // Not there (yet): its place is its deepest existing parent's, with
      // the rest as written.
      known[i].place = resolve_on_disk(bases_[i]);
    }
  }
  if (changed) {
    resolved_->allow.clear();
    resolved_->deny.clear();
    auto build = [&](const std::vector<Pattern>& from, std::vector<Glob>& into) {
      for (const Pattern& p : from) {
        const auto& place = known[p.base].place;
        auto glob = place ? glob_at(*place, p.rest) : std::nullopt;
        if (glob) into.push_back(std::move(*glob));
      }
    };
    build(allow_, resolved_->allow);
    build(deny_, resolved_->deny);
  }
  for (const Glob& g : resolved_->deny)
    if (g.matches(place)) return false;
  for (const Glob& g : resolved_->allow)
    if (g.matches(place)) return true;
  return false;
}

bool PathScope::passes_where(std::string_view path, const FileHandle& handle, std::string_view tail) const {
  auto place = place_of(handle);
  if (!place) return false;
  std::string full = tail.empty() ? std::move(*place) : child_of(*place, tail);
  // Where it was written, which passed already: no link on the way.
  return full == path || passes_on_disk(full);
}

bool PathScope::failure_passes(std::string_view path, bool looked) const {
  // Where a loop of links leads cannot be told.
  if (errno == ELOOP) return false;
  if (!looked) {
    FileHandle handle = open_to_look(path);
    if (handle) return passes_where(path, handle);
    if (errno == ELOOP) return false;
  }
  for (std::string parent = paths::dirname(path); parent != path;) {
    FileHandle handle = open_to_look(parent);
    if (handle) {
      std::string_view tail = path.substr(parent.size());
      if (tail.starts_with(paths::kSeparator)) tail.remove_prefix(1);
      return passes_where(path, handle, tail);
    }
    if (errno == ELOOP) return false;
    std::string up = paths::dirname(parent);
    if (up == parent) break;
    parent = std::move(up);
  }
  return false;
}

std::expected<FileHandle, ScopedFailure> PathScope::open(std::string_view path, OpenFor how) const {
  if (path.size() >= PATH_MAX) return std::unexpected(ScopedFailure{!matches_as_written(path), ENAMETOOLONG});
  if (!matches_as_written(path)) return std::unexpected(ScopedFailure{true});
  bool listing = how == OpenFor::Listing;
  FileHandle handle = listing ? open_folder(path) : open_to_look(path);
  if (!handle) {
    int err = errno;
    if (!failure_passes(path, !listing)) return std::unexpected(ScopedFailure{true});
    return std::unexpected(ScopedFailure{false, err});
  }
  if (!passes_where(path, handle)) return std::unexpected(ScopedFailure{true});
  // Anything but a regular file is handed back to be looked at only: opening
  // it to read could wait for a writer or start a device.
  if (how != OpenFor::Reading || !is_regular(handle)) return handle;
  FileHandle file = reopen_to_read(handle);
  if (!file) return std::unexpected(ScopedFailure{false, errno});
  return file;
}

std::expected<ParentFolder, ScopedFailure> PathScope::open_parent_here(std::string_view path) const {
  auto name = paths::basename(path);
  if (!name) return std::unexpected(ScopedFailure{false, EISDIR});
  FileHandle folder = open_folder(paths::dirname(path));
  if (!folder) return std::unexpected(ScopedFailure{false, errno});
  if (!passes_where(path, folder, *name)) return std::unexpected(ScopedFailure{true});
  // A link already there is replaced, never followed, by what is made; still
  // one that leads out of the scopes is no name the page may use.
  if (is_link_in(folder, *name)) {
    FileHandle target = open_to_look_in(folder, *name);
    auto place = PathScope::place_of(folder);
    std::string full = child_of(place.value_or(""), *name);
    bool inside = target ? passes_where(full, target) : [&] {
      auto dangling = resolve_on_disk(full);
      return dangling && passes_on_disk(*dangling);
    }();
    if (!inside) return std::unexpected(ScopedFailure{true});
  }
  return ParentFolder{std::move(folder), std::move(*name)};
}

std::expected<ParentFolder, ScopedFailure> PathScope::open_parent(std::string_view path) const {
  if (path.size() >= PATH_MAX) return std::unexpected(ScopedFailure{!matches_as_written(path), ENAMETOOLONG});
  if (!matches_as_written(path)) return std::unexpected(ScopedFailure{true});
  auto parent = open_parent_here(path);
  if (!parent && !parent.error().forbidden) {
    // The folder cannot be opened: `path` is judged by its deepest parent that can.
    errno = parent.error().error;
    if (!failure_passes(path, true)) return std::unexpected(ScopedFailure{true});
  }
  return parent;
}

bool PathScope::allows(std::string_view path) const {
  auto opened = open(path, OpenFor::Looking);
  return opened || !opened.error().forbidden;
}

std::shared_ptr<const PathScope> PathScopeCache::get(const std::vector<const ScopeEntryLists*>& scopes,
                                                     const FolderLookup& folders) {
  std::lock_guard lock(mutex_);
  auto& scope = built_[scopes];
  if (!scope) scope = std::make_shared<const PathScope>(PathScope::from(scopes, folders));
  return scope;
}

}  // namespace shell
