#include "transfer.hpp"

#include <fmt/format.h>

#include "curl_url.hpp"
#include "network_loop.hpp"
#include "shell/errors.hpp"

namespace app::http {

Transfer::Transfer(std::shared_ptr<Core> owner)
    : core(std::move(owner)), running(core->transfers), body_bytes(core->bodies) {
  errbuf[0] = 0;
}

std::string Transfer::client_error(CURLcode code) const {
  if (refused) return shell::url_not_in_scope(*refused);
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

bool redirect_allowed(Transfer& t) {
  long hops = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_COUNT, &hops);
  // Past the limit curl follows nothing and fails with its own text.
  if (hops >= t.max_redirects) return true;
  char* base = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &base);
  // Resolved as curl resolves a redirect, so the scope judges where it goes.
  auto target = curl_url_text(t.location, CURLU_URLENCODE | CURLU_ALLOW_SPACE, base ? base : "");
  if (target && t.scope.allows(*target)) return true;
  t.refused = target.value_or(t.location);
  return false;
}

int on_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t->easy.get(), CURLINFO_EFFECTIVE_URL, &url);
  if (url && t->scope.allows(url)) return CURL_PREREQFUNC_OK;
  t->refused = url ? url : "";
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace app::http
