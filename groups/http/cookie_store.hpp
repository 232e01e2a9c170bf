#pragma once

#include <curl/curl.h>

#include <expected>
#include <filesystem>
#include <string>

#include "curl_ptr.hpp"

namespace app::http {

// The cookies every transfer shares, kept in a file of curl's own lines. The
// store's handle sits on the transfers' share and reads or loads what they
// hold. `load` runs before the network thread begins; everything else is the
// network thread's alone.
class CookieStore {
 public:
  // Loads `file` (which must exist) line by line onto `share`.
  std::expected<void, std::string> load(CURLSH* share, std::filesystem::path file);
  // A response set a cookie: the file is written at the loop's next turn.
  void changed() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Writes the file whole when the cookies differ from what it holds.
  void save();

 private:
  std::string text();

  std::filesystem::path file_;
  CurlEasy store_;
  bool dirty_ = false;
  std::string saved_;
};

}  // namespace app::http
