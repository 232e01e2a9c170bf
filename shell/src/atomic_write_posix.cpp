#include "shell/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_write_name.hpp"
#include "shell/file_handle.hpp"
#include "shell/paths.hpp"

namespace shell {

std::expected<void, WriteFailure> write_whole_file_at(int folder, const std::string& name,
                                                      std::span<const std::uint8_t> data, mode_t new_file_mode) {
  struct stat old {};
  bool existed = ::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(WriteFailure{true, EISDIR});

  std::string temp = temp_sibling_name(name);
  // Made no more open than the file it replaces, so a private file's new
  // contents are never readable by others on the way.
  mode_t mode = existed && S_ISREG(old.st_mode) ? (old.st_mode & 0777) : new_file_mode;
  int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(WriteFailure{true, errno});

  auto give_up = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(WriteFailure{false, err});
  };

  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // A file that was there keeps its permission bits (a private ledger stays private).
  if (existed && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(errno);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return give_up(errno);

  // The rename itself is only durable once the folder is flushed. Some file
  // systems cannot flush a folder; the data itself is on disk.
  if (::fsync(folder) != 0 && errno != EINVAL) return std::unexpected(WriteFailure{false, errno});
  return {};
}

std::expected<void, WriteFailure> write_whole_file(const std::string& target, std::span<const std::uint8_t> data,
                                                   mode_t new_file_mode) {
  auto name = paths::basename(target);
  if (!name) return std::unexpected(WriteFailure{true, EISDIR});
  FileHandle folder(::open(paths::dirname(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(WriteFailure{true, errno});
  return write_whole_file_at(folder.get(), *name, data, new_file_mode);
}

}  // namespace shell
