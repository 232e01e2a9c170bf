#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/file_handle.hpp"
#include "shell/folders.hpp"
#include "shell/glob.hpp"
#include "shell/permissions.hpp"

namespace shell {

// The shell's own page scheme and host: the page is app://localhost/.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";
// Every scheme the shell registers with the web view; "<name>.localhost" on
// the page scheme is the shell's own origin too.
inline constexpr std::array<std::string_view, 2> kRegisteredSchemes = {"app", "ipc"};
// The shell's internal command for fetching channel data.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// True exactly when `page_url` is on the page scheme with the host
// "localhost" or "<registered scheme>.localhost", and no port.
bool is_local_origin(std::string_view page_url);

// What the check lets through: the grants kept for the call (empty for the
// program's own commands and the channel's fetch, which skip the table).
struct Grant {
  std::vector<const AllowedCommand*> entries;
};

// The table's part of the check, for a call whose key was already accepted:
// origin classification, then the denied and allowed commands for the
// calling window and web view. Fails with the text the page sees.
std::expected<Grant, std::string> check_command(const ResolvedPermissionTable& table, const Call& call);

// The scope lists a granted call works with: every kept entry's command
// scope, then the group's global scope.
std::vector<const ScopeEntryLists*> granted_scopes(const ResolvedPermissionTable& table, const Grant& grant,
                                                   std::string_view group);

// The HTTP group's cookie jar, in the program's own local data folder. No
// file-system command reaches it, nor the new copy that replaces it when it
// is written (see atomic_write.hpp): the jar is the HTTP group's alone.
inline constexpr std::string_view kCookieJarName = ".cookies";

using FolderLookup = std::function<std::optional<std::filesystem::path>(BaseDir)>;

// Why a path could not be opened within the scopes: it lies outside them
// (`forbidden`), or the system's error number.
struct ScopedFailure {
  bool forbidden = false;
  int error = 0;
};

// What a path is opened for.
enum class OpenFor {
  Looking,  // its details only: nothing is read, so nothing outside is disturbed
  Reading,  // a regular file's contents; anything else is handed back only to be looked at
  Listing,  // a folder's entries
};

// A folder opened to make or replace one entry in it, by name.
struct ParentFolder {
  FileHandle folder;
  std::string name;
};

// The `path` entries of a call's scopes as glob patterns over full paths,
// with their folder variable expanded, and the cookie jar withheld.
//
// A path passes when it matches as written and when the place on disk of
// what it names matches the scope whose folders are resolved the same way:
// a link inside a scope folder leads nowhere else, and a scope folder that is
// itself a link (a replay folder moved to another disk) keeps working. The
// place is read from what was actually opened, so a link swapped in after
// the check cannot lead anywhere the check did not see. Shared by threads.
class PathScope {
 public:
  static PathScope from(const std::vector<const ScopeEntryLists*>& scopes, const FolderLookup& folders);
  PathScope(PathScope&&) noexcept;
  ~PathScope();

  // `path` must be absolute and normalised here and below.
  bool allows(std::string_view path) const;
  // Whether `path` passes by its text alone; nothing on disk is looked at.
  bool matches_as_written(std::string_view path) const;

  // Opens what `path` names, following its links, once it passes. A path
  // that cannot be opened is judged by its deepest parent that can, so a
  // missing file beyond a link out of the scopes is refused like a present one.
  std::expected<FileHandle, ScopedFailure> open(std::string_view path, OpenFor how) const;

  // Opens the folder that holds `path`, once the place of `path` in it
  // passes; an existing link at `path` must lead within the scopes too. The
  // caller makes or replaces the entry relative to that folder only.
  std::expected<ParentFolder, ScopedFailure> open_parent(std::string_view path) const;

  // The place on disk of what `handle` names, as the system reports it.
  static std::optional<std::string> place_of(const FileHandle& handle);

 private:
  struct Pattern;
  struct Resolved;
  PathScope();
  bool passes_on_disk(std::string_view place) const;
  // Whether `handle`, opened by `path` or by its parent `path` less `tail`,
  // lies where it passes.
  bool passes_where(std::string_view path, const FileHandle& handle, std::string_view tail = {}) const;
  // Whether `path`, which failed to open (errno says why), lies within the
  // scopes, judged by what it names or else by its deepest parent that opens;
  // `looked`: opening it to look at was what failed.
  bool failure_passes(std::string_view path, bool looked) const;
  std::expected<ParentFolder, ScopedFailure> open_parent_here(std::string_view path) const;

  std::vector<Pattern> allow_, deny_;
  std::vector<std::string> bases_;
  std::unique_ptr<Resolved> resolved_;
};

// The path scopes of one application's calls, each built once and kept: its
// permission table and its folders do not change while it runs. Shared by
// threads.
class PathScopeCache {
 public:
  // `folders` is asked only when `scopes` are met for the first time.
  std::shared_ptr<const PathScope> get(const std::vector<const ScopeEntryLists*>& scopes, const FolderLookup& folders);

 private:
  std::mutex mutex_;
  std::map<std::vector<const ScopeEntryLists*>, std::shared_ptr<const PathScope>> built_;
};

// The path that an absolute, normalised `path` names on disk: the symbolic
// links among its existing components followed, and the part that does not
// exist yet kept as written below its deepest existing parent. A dangling
// link counts as its target. nullopt when the links loop or nest too deep.
std::optional<std::string> resolve_on_disk(std::string_view path);

// A scope entry's path pattern with its leading folder variable replaced by
// that folder (glob characters in the folder escaped); nullopt when the
// variable is unknown or the platform has no such folder.
std::optional<std::string> expand_path_pattern(std::string_view pattern, const FolderLookup& folders);

}  // namespace shell
