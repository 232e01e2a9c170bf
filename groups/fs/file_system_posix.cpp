#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "file_system.hpp"
#include "shell/ipc.hpp"
#include "shell/system_error.hpp"

namespace app::groups::fs_system {
namespace {

std::string os_error(int err) { return shell::system_error_text(err); }

class PosixFile final : public OpenFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` for reading; only a regular file is a file here. The open
// never waits: a FIFO would otherwise hold the thread until a writer comes
// (the flag is moot for reading a regular file).
std::expected<std::unique_ptr<PosixFile>, std::string> open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(open_error(path, os_error(errno)));
  auto file = std::make_unique<PosixFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(open_error(path, os_error(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(open_error(path, os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(open_error(path, "Not a regular file"));
  return file;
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

}  // namespace

std::expected<std::shared_ptr<OpenFile>, std::string> open_shared(const std::string& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  if (held_for_writing((*file)->fd()))
    return std::unexpected(open_error(path, "The file is open for writing in another process"));
  return std::shared_ptr<OpenFile>(std::move(*file));
}

bool exists(const std::string& path) {
  std::error_code ec;
  bool there = std::filesystem::exists(path, ec);
  return !ec && there;
}

std::expected<shell::Bytes, std::string> read_whole(const std::string& path) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  const PosixFile& file = **opened;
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

namespace {

std::int64_t millis(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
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

}  // namespace

std::expected<shell::Json, std::string> stat_path(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return std::unexpected(stat_error(path, os_error(errno)));
  struct stat link {};
  bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  auto time = [&](unsigned mask, const struct statx_timestamp& t) -> shell::Json {
    if (!(st.stx_mask & mask)) return nullptr;
    return millis(t);
  };
  return shell::Json{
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
}

std::expected<std::string, std::string> read_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::unexpected(read_dir_error(path, os_error(errno)));
  std::string out = "[";
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(read_dir_error(path, os_error(err)));
      out += ']';
      return out;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry whose name is not text or whose details cannot be read is left out.
    if (!shell::ipc::is_valid_utf8(name)) continue;
    auto kind = entry_kind(dir, *entry);
    if (!kind) continue;
    append_entry(out, name, *kind == EntryKind::Folder, *kind == EntryKind::File, *kind == EntryKind::Link);
  }
}

std::expected<void, std::string> make_dir(const std::string& path, bool recursive) {
  auto failed = [&](int err) { return std::unexpected(mkdir_error(path, os_error(err))); };
  if (!recursive) {
    if (::mkdir(path.c_str(), 0777) != 0) return failed(errno);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return failed(ec.value());
  // An existing file in the way is not a folder that exists.
  if (!std::filesystem::is_directory(path, ec)) return failed(ENOTDIR);
  return {};
}

std::string write_error_text(int error) { return os_error(error); }

}  // namespace app::groups::fs_system
