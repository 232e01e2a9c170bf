/*
 * Builds the error texts the shell returns, each with one fmt::format call over the given command
 * names, keys, resource ids, paths or urls, put into the text exactly as given without checking or
 * escaping.
 */
#include "shell/errors.hpp"

#include <fmt/format.h>

namespace shell {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_rid(std::uint32_t rid) { return fmt::format("The resource id {} is invalid.", rid); }

std::string forbidden_path(std::string_view path) { return fmt::format("forbidden path: {}", path); }

std::string url_not_in_scope(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

// When `with` holds a value the text gains " with " and that value, so url u and with b give "Not
// allowed to open url u with b"; without it the text ends at the url.
std::string url_not_openable(std::string_view url, const std::optional<std::string>& with) {
  return fmt::format("Not allowed to open url {}{}", url, with ? " with " + *with : "");
}

}  // namespace shell
