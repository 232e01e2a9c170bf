#pragma once

#include <cstddef>

namespace app::http {

// The response as it arrives, on the network thread. `transfer` is the
// Transfer that the handle's callbacks were set up with.

// Curl's header callback: collects the final response's head, skipping
// informational answers and the redirects that curl follows.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);

// Curl's write callback: hands the chunk to a waiting read, or keeps it,
// pausing the transfer while the kept part is full.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);

}  // namespace app::http
