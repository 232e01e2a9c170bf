#pragma once

#include <expected>
#include <string>

namespace app::http {

// `url` as curl will request it: read by curl's own URL parser with its
// `flags` (against `base` when one is given, as a redirect is) and written
// back whole, so that a scope judges what is sent. Fails with curl's text.
std::expected<std::string, std::string> curl_url_text(const std::string& url, unsigned flags = 0,
                                                      const char* base = nullptr);

}  // namespace app::http
