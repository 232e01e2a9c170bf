#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace shell {

struct PageFile {
  std::string key;  // the key that was served
  std::vector<std::uint8_t> bytes;
  std::string content_type;  // decided from the requested path
};

// Answers a request of the web view for `path` (the request URL's path, which
// may still carry a query and fragment). Every request gets the page itself
// when nothing else matches; nothing only when "index.html" is damaged.
std::optional<PageFile> serve_page_file(const AssetSource& assets, std::string_view path);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The content type of `bytes` from their leading signature, or empty when no
// signature is recognised.
std::string sniff_content_type(std::span<const std::uint8_t> bytes);
// The content type for a path by the part after its last ".".
std::string_view content_type_for_extension(std::string_view path);

}  // namespace shell
