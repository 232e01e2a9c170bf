/*
 * Fills a buffer from getrandom, calling again until every byte is filled, because one call may
 * return fewer than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <fmt/format.h>

#include "shell/random.hpp"
#include "shell/system_error.hpp"

namespace shell {

std::expected<void, std::string> random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // An interrupted call is retried; other errors come back as text.
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace shell
