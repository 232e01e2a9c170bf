#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch_types.hpp"

namespace app::http {

// The response as it arrives, on the network thread. `transfer` is the
// Transfer that the handle's callbacks were set up with.

// Curl's header callback: collects the final response's head, skipping
// informational answers and the redirects that curl follows.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);

// Curl's write callback: hands the chunk to a waiting read, or keeps it,
// pausing the transfer while the kept part is full.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer);

// The head as the page reads it: its fields in their fixed order, then
// `redirected`, whether a redirect was followed to reach `url`.
std::string head_json(const ResponseHead& head, std::uint32_t rid);

// The reason phrase of a status, for answers that carry none (HTTP/2).
std::string_view canonical_reason(long status);

}  // namespace app::http
