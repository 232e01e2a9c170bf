/*
 * Fills a buffer from the system's preferred random generator through BCryptGenRandom, and reports
 * a failing status as hex text.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "shell/random.hpp"

namespace shell {

std::expected<void, std::string> random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call takes at most ULONG's maximum bytes, so a larger buffer is filled over several
    // calls.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS means failure.
    if (status < 0)
      return std::unexpected(fmt::format("BCryptGenRandom failed with status {:#010x}", static_cast<ULONG>(status)));
    done += chunk;
  }
  return {};
}

}  // namespace shell
