/*
 * Lets FileHandle swap in a new descriptor, closing any valid old one.
 */
#include "shell/file_handle.hpp"

#include <unistd.h>

namespace shell {

void FileHandle::reset(int fd) {
  if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
}

}  // namespace shell
