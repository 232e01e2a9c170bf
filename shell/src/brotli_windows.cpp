#include "shell/assets.hpp"

namespace shell {

// The Windows build has no brotli decoder (and no web view to show a page
// in): every stored stream counts as one it cannot read.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace shell
