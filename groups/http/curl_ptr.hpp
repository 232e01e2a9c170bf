#pragma once

// Owners of libcurl handles. They only own: a handle's options and its place
// in a multi handle stay with the code that uses it.
#include <curl/curl.h>

#include "shell/owner.hpp"

namespace app::http {

using CurlEasy = shell::Owner<CURL, curl_easy_cleanup>;
using CurlMulti = shell::Owner<CURLM, curl_multi_cleanup>;
using CurlShare = shell::Owner<CURLSH, curl_share_cleanup>;
using CurlSlist = shell::Owner<curl_slist, curl_slist_free_all>;
using CurlUrl = shell::Owner<CURLU, curl_url_cleanup>;
// A string that libcurl gave out to be freed with curl_free.
using CurlChars = shell::Owner<char, curl_free>;

}  // namespace app::http
