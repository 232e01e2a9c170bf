#include "groups/fs/fs_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

std::string os_error(int err) { return std::strerror(err); }

// An open file held for the page; closed when its id is released.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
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

// Opens `path` for reading; only a regular file is a file here. The open
// never waits: a FIFO would otherwise hold the thread until a writer comes
// (the flag is moot for reading a regular file).
std::expected<int, std::string> open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(open_error(path, os_error(errno)));
  OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(open_error(path, os_error(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(open_error(path, os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(open_error(path, "Not a regular file"));
  return file.release();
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

std::expected<shell::Bytes, std::string> read_whole(const std::string& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  OpenFile file(*fd);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(read_error(path, os_error(errno)));
  // A file claiming more than the ceiling is refused at once; one claiming
  // less is still read only up to it (a file still growing, a size the
  // system does not know).
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kReadCeiling)
    return std::unexpected(read_error(path, os_error(EFBIG)));
  shell::Bytes out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, os_error(errno)));
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > kReadCeiling - out.size())
      return std::unexpected(read_error(path, os_error(EFBIG)));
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

// The full, normalised path of a command's path argument, checked against
// the call's scopes. The command then works on exactly this path.
std::expected<std::string, std::string> scoped_path(const Invocation& inv, const Args& args, std::string given,
                                                    const Json* options) {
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
  full = shell::paths::normalize(full);

  shell::Runtime* rt = inv.runtime;
  auto scope = shell::PathScope::from(inv.scopes, [rt](shell::BaseDir d) { return rt->base_dir(d); });
  if (!scope.allows(full)) return std::unexpected(shell::forbidden_path(full));
  return full;
}

// The path argument and options object of the JSON-argument commands.
struct PathArgs {
  std::string path;
  const Json* options = nullptr;
};

std::expected<PathArgs, std::string> path_args(const Invocation& inv, const Args& args) {
  auto given = args.text("path");
  if (!given) return std::unexpected(given.error());
  auto options = args.optional_object("options");
  if (!options) return std::unexpected(options.error());
  auto path = scoped_path(inv, args, std::move(*given), *options);
  if (!path) return std::unexpected(path.error());
  return PathArgs{std::move(*path), *options};
}

using Body = std::function<Answer(Invocation&, const Args&)>;

void add(shell::CommandGroup& group, const char* name, shell::RunsOn runs_on, Body body) {
  group.add_command({name, runs_on, [name, body = std::move(body)](Invocation& inv) {
                       Args args(inv.call, name);
                       inv.respond(body(inv, args));
                     }});
}

std::optional<std::int64_t> millis(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

Answer stat_path(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return fail(fmt::format("failed to get metadata of path: {} with error: {}", path, os_error(errno)));
  struct stat link {};
  bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  auto time = [&](unsigned mask, const struct statx_timestamp& t) -> Json {
    if (!(st.stx_mask & mask)) return nullptr;
    return *millis(t);
  };
  Json info = {
      {"isFile", S_ISREG(st.stx_mode)},
      {"isDirectory", S_ISDIR(st.stx_mode)},
      {"isSymlink", is_link},
      {"size", st.stx_size},
      {"mtime", time(STATX_MTIME, st.stx_mtime)},
      {"atime", time(STATX_ATIME, st.stx_atime)},
      {"birthtime", time(STATX_BTIME, st.stx_btime)},
      {"readonly", (st.stx_mode & 0222) == 0},
      {"fileAttributes", nullptr},
      {"dev", (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor},
      {"ino", st.stx_ino},
      {"mode", st.stx_mode},
      {"nlink", st.stx_nlink},
      {"uid", st.stx_uid},
      {"gid", st.stx_gid},
      {"rdev", (static_cast<std::uint64_t>(st.stx_rdev_major) << 32) | st.stx_rdev_minor},
      {"blksize", st.stx_blksize},
      {"blocks", st.stx_blocks},
  };
  return Reply::json(info);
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

Answer read_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(fmt::format("failed to read directory at path: {} with error: {}", path, os_error(errno)));
  // Written as text: a folder of thousands of replays is listed at every pass,
  // and a JSON tree of one object per entry cost more than reading the folder.
  std::string out = "[";
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0)
        return fail(fmt::format("failed to read directory at path: {} with error: {}", path, os_error(err)));
      out += ']';
      return Reply{Reply::Kind::Json, std::move(out)};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry whose name is not text or whose details cannot be read is left out.
    if (!shell::ipc::is_valid_utf8(name)) continue;
    auto kind = entry_kind(dir, *entry);
    if (!kind) continue;
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"name":{},"isDirectory":{},"isFile":{},"isSymlink":{}}})",
                   shell::dump_json(Json(name)), *kind == EntryKind::Folder, *kind == EntryKind::File,
                   *kind == EntryKind::Link);
  }
}

Answer make_dir(const std::string& path, bool recursive) {
  auto failed = [&](int err) {
    return fail(fmt::format("failed to create directory at path: {} with error: {}", path, os_error(err)));
  };
  if (!recursive) {
    if (::mkdir(path.c_str(), 0777) != 0) return failed(errno);
    return Reply::null();
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return failed(ec.value());
  // An existing file in the way is not a folder that exists.
  if (!std::filesystem::is_directory(path, ec)) return failed(ENOTDIR);
  return Reply::null();
}

Answer write_text_file(Invocation& inv, const Args& args) {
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

  auto path = scoped_path(inv, args, std::move(*decoded), opts);
  if (!path) return fail(path.error());
  auto written = shell::write_whole_file(*path, *body);
  if (!written) {
    std::string reason = os_error(written.error().error);
    return fail(written.error().opening
                    ? open_error(*path, reason)
                    : fmt::format("failed to write bytes to file at path: {} with error: {}", *path, reason));
  }
  return Reply::null();
}

}  // namespace

std::unique_ptr<shell::CommandGroup> make_fs_group() {
  auto group = shell::make_group("fs");
  using shell::RunsOn;

  add(*group, "exists", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    // A path that cannot be examined counts as missing.
    std::error_code ec;
    bool there = std::filesystem::exists(p->path, ec);
    return Reply::json(!ec && there);
  });
  add(*group, "read_dir", RunsOn::Worker, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    return read_dir(p->path);
  });
  add(*group, "stat", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    return stat_path(p->path);
  });
  add(*group, "open", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    // Only reading is offered; a caller asking for more is told so rather
    // than handed a file it cannot write.
    for (const char* flag : {"write", "append", "truncate", "create", "createNew"}) {
      auto set = shell::optional_bool(args, "options", p->options, flag);
      if (!set) return fail(set.error());
      if (set->value_or(false))
        return fail(args.invalid("options", fmt::format("`{}` is not supported: files open for reading only", flag)));
    }
    auto fd = open_for_reading(p->path);
    if (!fd) return fail(fd.error());
    OpenFile file(*fd);
    if (held_for_writing(file.fd()))
      return fail(open_error(p->path, "The file is open for writing in another process"));
    // The table owns the file from here; closing its id closes it.
    return Reply::json(inv.runtime->resources().add(std::make_shared<OpenFile>(file.release())));
  });
  for (const char* name : {"read_file", "read_text_file"}) {
    add(*group, name, RunsOn::Worker, [](Invocation& inv, const Args& args) -> Answer {
      auto p = path_args(inv, args);
      if (!p) return fail(p.error());
      auto bytes = read_whole(p->path);
      if (!bytes) return fail(bytes.error());
      return Reply::bytes(*bytes);
    });
  }
  add(*group, "mkdir", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    auto recursive = shell::optional_bool(args, "options", p->options, "recursive");
    if (!recursive) return fail(recursive.error());
    return make_dir(p->path, recursive->value_or(false));
  });
  add(*group, "write_text_file", RunsOn::Worker, write_text_file);
  return group;
}

}  // namespace app::groups
