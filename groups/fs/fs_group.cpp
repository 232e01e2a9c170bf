#include "groups/fs/fs_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "shell/args.hpp"
#include "shell/atomic_write.hpp"
#include "shell/app_context.hpp"
#include "shell/errors.hpp"
#include "shell/ipc.hpp"
#include "shell/paths.hpp"
#include "shell/permission_check.hpp"
#include "shell/system_error.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"

namespace app::groups {
namespace {

using shell::Answer;
using shell::Args;
using shell::Invocation;
using shell::Json;
using shell::Reply;
using shell::fail;

// An open file held for the page; closed when its id is released.
struct OpenFile {
  shell::FileHandle file;
};

// More than any file the page reads (a replay is tens of MiB); a file
// claiming or yielding more is refused rather than held in memory.
constexpr std::size_t kReadCeiling = std::size_t{1} << 30;

std::string open_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to open file at path: {} with error: {}", path, reason);
}

std::string read_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to read file as text at path: {} with error: {}", path, reason);
}

std::string metadata_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to get metadata of path: {} with error: {}", path, reason);
}

std::string listing_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to read directory at path: {} with error: {}", path, reason);
}

std::string folder_error(const std::string& path, std::string_view reason) {
  return fmt::format("failed to create directory at path: {} with error: {}", path, reason);
}

// A call's path, checked, and the scope it was checked against: the command
// then works on exactly this path, through that scope.
struct ScopedPath {
  std::string path;
  std::shared_ptr<const shell::PathScope> scope;
};

// The text a scoped open's failure gives, for failures the system reports by `error`.
template <class Error>
std::string refusal_or(const std::string& path, const shell::ScopedFailure& failure, Error error) {
  return failure.forbidden ? shell::forbidden_path(path) : error(path, shell::system_error_text(failure.error));
}

// Opens `path` for reading; only a regular file is a file here.
std::expected<shell::FileHandle, std::string> open_for_reading(const ScopedPath& at) {
  auto file = at.scope->open(at.path, shell::OpenFor::Reading);
  if (!file) return std::unexpected(refusal_or(at.path, file.error(), open_error));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(open_error(at.path, shell::system_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(open_error(at.path, shell::system_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(open_error(at.path, "Not a regular file"));
  return std::move(*file);
}

// Whether another process holds the regular file open for writing (a replay
// the game is still writing). The system has no share modes, but a read
// lease is refused exactly then. Where leases are not to be had (a file of
// another owner, a file system without them, leases switched off) nothing
// is known and the answer is no.
bool held_for_writing(int fd) {
  // Were a writer to open the file while the lease is held, the lease break
  // would signal this process, SIGIO by default, whose default action ends
  // it. The break is redirected to SIGURG, for this file alone, which the
  // system drops unless someone handles it; if someone does, no lease is
  // taken at all.
  struct sigaction urgent {};
  bool dropped = ::sigaction(SIGURG, nullptr, &urgent) == 0 && !(urgent.sa_flags & SA_SIGINFO) &&
                 (urgent.sa_handler == SIG_DFL || urgent.sa_handler == SIG_IGN);
  if (!dropped || ::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

std::expected<shell::Bytes, std::string> read_whole(const ScopedPath& at) {
  const std::string& path = at.path;
  auto file = open_for_reading(at);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(read_error(path, shell::system_error_text(errno)));
  // A file claiming more than the ceiling is refused at once; one claiming
  // less is still read only up to it (a file still growing, a size the
  // system does not know).
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kReadCeiling)
    return std::unexpected(read_error(path, shell::system_error_text(EFBIG)));
  shell::Bytes out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, shell::system_error_text(errno)));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > kReadCeiling - out.size())
      return std::unexpected(read_error(path, shell::system_error_text(EFBIG)));
    out.insert(out.end(), buffer, buffer + n);
  }
}

// The text of a path argument: a full path, a path below `baseDir`, or a
// file URL given as a text.
std::expected<std::string, std::string> path_text(const Args& args, std::string_view key, std::string text) {
  if (shell::starts_with_ascii_nocase(text, "file:")) {
    auto url = shell::Url::parse(text);
    if (!url || (!url->host.empty() && url->host != "localhost") || !url->query.empty() || !url->fragment.empty())
      return std::unexpected(args.invalid(key, fmt::format("`{}` is not a local file URL", text)));
    auto decoded = shell::ipc::percent_decode(url->path);
    if (!decoded) return std::unexpected(args.invalid(key, decoded.error()));
    text = std::move(*decoded);
  }
  // The system stops at a NUL byte: the path it would act on is not the
  // path that was checked.
  if (text.find('\0') != std::string::npos) return std::unexpected(args.invalid(key, "the path holds a NUL byte"));
  return text;
}

// The full, normalised path of a command's path argument, as written
// within the call's scopes.
std::expected<ScopedPath, std::string> scoped_path(shell::PathScopeCache& scopes, const Invocation& inv,
                                                   const Args& args, std::string given, const Json* options) {
  auto text = path_text(args, "path", std::move(given));
  if (!text) return std::unexpected(text.error());
  std::string full;
  const Json* base = nullptr;
  if (options) {
    auto it = options->find("baseDir");
    if (it != options->end() && !it->is_null()) base = &*it;
  }
  if (base) {
    if (!base->is_number_integer()) return std::unexpected(args.wrong_type("options", *base, "a base folder number"));
    auto dir = shell::base_dir_from_number(base->get<std::int64_t>());
    auto folder = dir ? inv.runtime->base_dir(*dir) : std::nullopt;
    if (!folder) return std::unexpected("unknown path");
    full = shell::paths::join({folder->string(), *text});
  } else if (!shell::paths::is_absolute(*text)) {
    return std::unexpected(shell::forbidden_path(*text));
  } else {
    full = *text;
  }
  shell::Runtime* rt = inv.runtime;
  auto scope = scopes.get(inv.scopes, [rt](shell::BaseDir d) { return rt->base_dir(d); });
  full = shell::paths::normalize(full);
  // Refused by its text before anything is done; where it leads on disk is
  // judged by each command as it opens it.
  if (!scope->matches_as_written(full)) return std::unexpected(shell::forbidden_path(full));
  return ScopedPath{std::move(full), std::move(scope)};
}

// The path argument and options object of the JSON-argument commands.
struct PathArgs {
  ScopedPath at;
  const Json* options = nullptr;
};

std::expected<PathArgs, std::string> path_args(shell::PathScopeCache& scopes, const Invocation& inv, const Args& args) {
  auto given = args.text("path");
  if (!given) return std::unexpected(given.error());
  auto options = args.optional_object("options");
  if (!options) return std::unexpected(options.error());
  auto at = scoped_path(scopes, inv, args, std::move(*given), *options);
  if (!at) return std::unexpected(at.error());
  return PathArgs{std::move(*at), *options};
}

// Fixed-shape answers are written as text: the page's passes ask for them by
// the thousand, and a JSON tree per answer cost more than the work itself.

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

Reply json_text(std::string text) { return Reply{Reply::Kind::Json, std::move(text)}; }

// Milliseconds since the epoch, or null where the system gives no such time.
std::string millis(const struct statx& st, unsigned mask, const struct statx_timestamp& t) {
  if (!(st.stx_mask & mask)) return "null";
  return fmt::format("{}", static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

std::uint64_t device_number(std::uint32_t major, std::uint32_t minor) {
  return (static_cast<std::uint64_t>(major) << 32) | minor;
}

Answer stat_path(const ScopedPath& at) {
  const std::string& path = at.path;
  auto handle = at.scope->open(path, shell::OpenFor::Looking);
  if (!handle) return fail(refusal_or(path, handle.error(), metadata_error));
  struct statx st {};
  if (::statx(handle->get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return fail(metadata_error(path, shell::system_error_text(errno)));
  // Whether the entry itself is a link: it is in the scope, whatever it leads to.
  struct stat link {};
  bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  return json_text(fmt::format(
      R"({{"isFile":{},"isDirectory":{},"isSymlink":{},"size":{},"mtime":{},"atime":{},"birthtime":{},)"
      R"("readonly":{},"fileAttributes":null,"dev":{},"ino":{},"mode":{},"nlink":{},"uid":{},"gid":{},"rdev":{},)"
      R"("blksize":{},"blocks":{}}})",
      S_ISREG(st.stx_mode), S_ISDIR(st.stx_mode), is_link, st.stx_size, millis(st, STATX_MTIME, st.stx_mtime),
      millis(st, STATX_ATIME, st.stx_atime), millis(st, STATX_BTIME, st.stx_btime), (st.stx_mode & 0222) == 0,
      device_number(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_mode, st.stx_nlink, st.stx_uid, st.stx_gid,
      device_number(st.stx_rdev_major, st.stx_rdev_minor), st.stx_blksize, st.stx_blocks));
}

enum class EntryKind { Link, Folder, File };

// What a listed entry is, as lstat would tell: from the listing itself where
// the file system gives it (most do), else by asking; nullopt when neither can.
// Anything but a link or a folder counts as a file.
std::optional<EntryKind> entry_kind(DIR* dir, const dirent& entry) {
  if (entry.d_type == DT_LNK) return EntryKind::Link;
  if (entry.d_type == DT_DIR) return EntryKind::Folder;
  if (entry.d_type != DT_UNKNOWN) return EntryKind::File;
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
}

Answer read_dir(const ScopedPath& at) {
  const std::string& path = at.path;
  auto folder = at.scope->open(path, shell::OpenFor::Listing);
  if (!folder) return fail(refusal_or(path, folder.error(), listing_error));
  DIR* dir = ::fdopendir(folder->get());
  if (!dir) return fail(listing_error(path, shell::system_error_text(errno)));
  // The listing owns the descriptor from here.
  (void)folder->release();
  std::string out = "[";
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(listing_error(path, shell::system_error_text(err)));
      out += ']';
      return json_text(std::move(out));
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry whose name is not text or whose details cannot be read is left out.
    if (!shell::ipc::is_valid_utf8(name)) continue;
    auto kind = entry_kind(dir, *entry);
    if (!kind) continue;
    if (out.size() > 1) out += ',';
    out += R"({"name":)";
    append_json_string(out, name);
    fmt::format_to(std::back_inserter(out), R"(,"isDirectory":{},"isFile":{},"isSymlink":{}}})",
                   *kind == EntryKind::Folder, *kind == EntryKind::File, *kind == EntryKind::Link);
  }
}

// Whether anything is at `path`, links followed; nothing is judged by it.
bool there(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Answer make_dir(const ScopedPath& at, bool recursive) {
  const std::string& path = at.path;
  // The folder and, when recursive, each missing parent (deepest first).
  std::vector<std::string> missing{path};
  while (recursive && missing.back() != "/" && !there(shell::paths::dirname(missing.back())))
    missing.push_back(shell::paths::dirname(missing.back()));
  // Each one is made in its parent as opened and checked, so a parent swapped
  // for a link meanwhile takes nothing out of the scopes.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A parent above the scope's own folder (a fresh data folder) is made as
    // the folder's way there, like the folder itself were it a link.
    if (&*it != &missing.front() && !at.scope->matches_as_written(*it)) {
      if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
        return fail(folder_error(path, shell::system_error_text(errno)));
      continue;
    }
    auto parent = at.scope->open_parent(*it);
    if (!parent) return fail(refusal_or(path, parent.error(), folder_error));
    if (::mkdirat(parent->folder.get(), parent->name.c_str(), 0777) == 0) continue;
    int err = errno;
    if (!recursive || err != EEXIST) return fail(folder_error(path, shell::system_error_text(err)));
    // An existing file in the way is not a folder that exists.
    struct stat st {};
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
      return fail(folder_error(path, shell::system_error_text(ENOTDIR)));
  }
  return Reply::null();
}

Answer write_text_file(shell::PathScopeCache& scopes, Invocation& inv, const Args& args) {
  const auto* body = std::get_if<shell::Bytes>(&inv.call.body);
  if (!body) return fail("unexpected invoke body");
  const std::string* header = inv.call.header("path");
  if (!header) return fail("missing file path");
  auto decoded = shell::ipc::percent_decode(*header);
  if (!decoded) return fail(args.invalid("path", decoded.error()));
  if (!shell::ipc::is_valid_utf8(*decoded)) return fail("path is not a valid UTF-8");

  Json options;
  if (const std::string* raw = inv.call.header("options")) {
    if (shell::ipc::too_deep(*raw)) return fail(args.invalid("options", shell::ipc::too_deep_reason()));
    options = Json::parse(*raw, nullptr, false);
    if (options.is_discarded() || !(options.is_object() || options.is_null()))
      return fail(args.invalid("options", "the options header is not a JSON object"));
  }
  const Json* opts = options.is_object() ? &options : nullptr;
  auto append = shell::optional_bool(args, "options", opts, "append");
  if (!append) return fail(append.error());
  // The file is always replaced whole; appending would silently drop the old contents.
  if (append->value_or(false)) return fail(args.invalid("options", "appending is not supported"));

  auto at = scoped_path(scopes, inv, args, std::move(*decoded), opts);
  if (!at) return fail(at.error());
  const std::string& path = at->path;
  // The new file is made and renamed within the folder as checked.
  auto parent = at->scope->open_parent(path);
  if (!parent) return fail(refusal_or(path, parent.error(), open_error));
  auto written = shell::write_whole_file_at(parent->folder.get(), parent->name, *body);
  if (!written) {
    std::string reason = shell::system_error_text(written.error().error);
    return fail(written.error().opening
                    ? open_error(path, reason)
                    : fmt::format("failed to write bytes to file at path: {} with error: {}", path, reason));
  }
  return Reply::null();
}

using Body = std::function<Answer(const PathArgs&, Invocation&, const Args&)>;

}  // namespace

std::unique_ptr<shell::CommandGroup> make_fs_group() {
  auto group = shell::make_group("fs");
  using shell::RunsOn;
  // Built once for the group's application and shared by its commands, on
  // whichever thread they run.
  auto scopes = std::make_shared<shell::PathScopeCache>();
  // A command on one path argument and its options.
  auto add = [&](const char* name, RunsOn runs_on, Body body) {
    group->add_command({name, runs_on, [name, scopes, body = std::move(body)](Invocation& inv) {
                          Args args(inv.call, name);
                          auto p = path_args(*scopes, inv, args);
                          inv.respond(p ? body(*p, inv, args) : fail(p.error()));
                        }});
  };

  add("exists", RunsOn::Main, [](const PathArgs& p, Invocation&, const Args&) -> Answer {
    auto handle = p.at.scope->open(p.at.path, shell::OpenFor::Looking);
    if (!handle && handle.error().forbidden) return fail(shell::forbidden_path(p.at.path));
    // A path that cannot be examined counts as missing.
    return json_text(handle ? "true" : "false");
  });
  add("read_dir", RunsOn::Worker, [](const PathArgs& p, Invocation&, const Args&) { return read_dir(p.at); });
  add("stat", RunsOn::Main, [](const PathArgs& p, Invocation&, const Args&) { return stat_path(p.at); });
  add("open", RunsOn::Main, [](const PathArgs& p, Invocation& inv, const Args& args) -> Answer {
    // Only reading is offered; a caller asking for more is told so rather
    // than handed a file it cannot write.
    for (const char* flag : {"write", "append", "truncate", "create", "createNew"}) {
      auto set = shell::optional_bool(args, "options", p.options, flag);
      if (!set) return fail(set.error());
      if (set->value_or(false))
        return fail(args.invalid("options", fmt::format("`{}` is not supported: files open for reading only", flag)));
    }
    auto file = open_for_reading(p.at);
    if (!file) return fail(file.error());
    if (held_for_writing(file->get()))
      return fail(open_error(p.at.path, "The file is open for writing in another process"));
    // The table owns the file from here; closing its id closes it. A table
    // that is full closes it at once.
    auto rid = inv.resources->add(std::make_shared<OpenFile>(std::move(*file)));
    if (!rid) return fail(rid.error());
    return Reply::json(*rid);
  });
  for (const char* name : {"read_file", "read_text_file"}) {
    add(name, RunsOn::Worker, [](const PathArgs& p, Invocation&, const Args&) -> Answer {
      auto bytes = read_whole(p.at);
      if (!bytes) return fail(bytes.error());
      return Reply::bytes(*bytes);
    });
  }
  add("mkdir", RunsOn::Main, [](const PathArgs& p, Invocation&, const Args& args) -> Answer {
    auto recursive = shell::optional_bool(args, "options", p.options, "recursive");
    if (!recursive) return fail(recursive.error());
    return make_dir(p.at, recursive->value_or(false));
  });
  group->add_command({"write_text_file", RunsOn::Worker, [scopes](Invocation& inv) {
                        Args args(inv.call, "write_text_file");
                        inv.respond(write_text_file(*scopes, inv, args));
                      }});
  return group;
}

}  // namespace app::groups
