#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/command.hpp"

namespace app::http {

struct DataUrl {
  std::string mime;  // the media type with its parameters
  shell::Bytes body;
};

// Decodes a "data:" URL: the media type before the comma ("text/plain;
// charset=US-ASCII" when empty), the percent-decoded data after it, and
// base64 decoding when the media type ends in ";base64". Fails with
// "failed to process data url" for a URL without a comma and "failed to
// decode data url into bytes" for bad base64.
std::expected<DataUrl, std::string> decode_data_url(std::string_view url);

}  // namespace app::http
