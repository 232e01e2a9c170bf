#pragma once

// The one place where libcurl options are set and their results checked: a
// setter keeps the first failure and sets nothing after it, and the code
// that set up the handle asks for the outcome once, before the handle is used.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace app::http {

template <class Handle, class Option, class Code, Code (*Set)(Handle*, Option, ...), const char* (*Text)(Code), Code Ok>
class Options {
 public:
  explicit Options(Handle* handle) : handle_(handle) {}
  template <class Value>
  Options& operator()(Option option, Value value) {
    if (code_ == Ok) code_ = Set(handle_, option, value);
    return *this;
  }
  std::expected<void, std::string> result() const {
    if (code_ == Ok) return {};
    return std::unexpected(std::string(Text(code_)));
  }

 private:
  Handle* handle_;
  Code code_ = Ok;
};

using EasyOptions = Options<CURL, CURLoption, CURLcode, curl_easy_setopt, curl_easy_strerror, CURLE_OK>;
using ShareOptions = Options<CURLSH, CURLSHoption, CURLSHcode, curl_share_setopt, curl_share_strerror, CURLSHE_OK>;

}  // namespace app::http
