#include <atomic>
#include <fmt/format.h>

#include "atomic_write_name.hpp"
#include "shell/atomic_write.hpp"
#include "shell/random.hpp"

namespace shell {

std::string temp_sibling_name(std::string_view name) {
  unsigned char raw[8] = {};
  // The exclusive create keeps a clash from harming anything; the count
  // spreads names further should the random source fail.
  static std::atomic<unsigned> count{0};
  if (!random_bytes(raw)) raw[0] ^= static_cast<unsigned char>(count.fetch_add(1));
  std::string out = fmt::format("{}{}.", kTempPrefix, name);
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out + kTempSuffix;
}

}  // namespace shell
