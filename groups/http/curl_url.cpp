/*
 * Turns a URL into the exact form curl will send. It sets the optional base first, applies `url`
 * relative to it with the given flags, and reads the whole URL back. Any failure at any step
 * returns curl's text for that code.
 */
#include "curl_url.hpp"

#include <curl/curl.h>

#include "curl_ptr.hpp"

namespace app::http {

std::expected<std::string, std::string> curl_url_text(const std::string& url, unsigned flags, const char* base) {
  CurlUrl u = CurlUrl::adopt(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = base ? curl_url_set(u.get(), CURLUPART_URL, base, 0) : CURLUE_OK;
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags);
  CurlChars out;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, out.out(), 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return std::string(out.get());
}

}  // namespace app::http
