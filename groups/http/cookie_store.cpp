/*
 * Keeps the shared cookies in a file of curl's own lines. `load` attaches a private easy handle to
 * the transfers' share, feeds it each saved line, and records curl's rendering of the result.
 * `save` renders the share's cookies again and rewrites the file only when that text differs from
 * what was last loaded or written.
 */
#include "cookie_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <span>

#include "curl_options.hpp"
#include "shell/atomic_write.hpp"

namespace app::http {

std::expected<void, std::string> CookieStore::load(CURLSH* share, std::filesystem::path file) {
  file_ = std::move(file);
  store_ = CurlEasy::adopt(curl_easy_init());
  if (!store_) return std::unexpected(std::string("out of memory"));
  EasyOptions set(store_.get());
  set(CURLOPT_SHARE, share)(CURLOPT_COOKIEFILE, "");

  // Load the store line by line: curl takes each saved line as it wrote it.
  std::FILE* in = std::fopen(file_.c_str(), "re");
  if (!in) return std::unexpected(fmt::format("failed to open {}: {}", file_.string(), std::strerror(errno)));
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, in)) text.append(chunk, n);
  bool failed = std::ferror(in);
  std::fclose(in);
  if (failed) return std::unexpected(fmt::format("failed to read {}", file_.string()));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines starting with "#HttpOnly_" are cookie lines in curl's file format, not comments, so
    // they must not be skipped.
    if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) continue;
    set(CURLOPT_COOKIELIST, line.c_str());
  }
  if (auto ready = set.result(); !ready) return ready;
  // `saved_` holds curl's rendering rather than the raw file text, so an untouched store compares
  // equal at the next save and the file is not rewritten.
  saved_ = this->text();
  return {};
}

std::string CookieStore::text() {
  CurlSlist cookies;
  curl_easy_getinfo(store_.get(), CURLINFO_COOKIELIST, cookies.out());
  std::string text = "# Cookies of the HTTP group; written by the program.\n";
  for (curl_slist* c = cookies.get(); c; c = c->next) {
    text += c->data;
    text += '\n';
  }
  return text;
}

void CookieStore::save() {
  // The flag is cleared even when the write fails. `saved_` still holds the old text, so any later
  // save tries again.
  dirty_ = false;
  std::string text = this->text();
  if (text == saved_) return;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Cookies can be credentials: a new store is the user's alone.
  if (auto written = shell::write_whole_file(file_.string(), bytes, 0600); !written) {
    // No page call is waiting for this; the old file stays whole.
    std::fprintf(stderr, "failed to write the cookie store %s: %s\n", file_.c_str(),
                 std::strerror(written.error().error));
    return;
  }
  // `saved_` moves only after a successful write, which keeps it matching the file on disk.
  saved_ = std::move(text);
}

}  // namespace app::http
