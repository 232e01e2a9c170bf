#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace shell {

// Fills `out` from the system's cryptographic random source, waiting for it
// to be ready if need be. Fails with the system's description of the error.
std::expected<void, std::string> random_bytes(std::span<unsigned char> out);

}  // namespace shell
