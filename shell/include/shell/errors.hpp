#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The failure texts the page sees, written in one place so that every command
// that fails the same way says it the same way.

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The reason for a key the argument object does not hold.
std::string missing_key(std::string_view command, std::string_view key);

// The reason for a key asked of a call whose argument came as raw bytes.
std::string bytes_payload(std::string_view command, std::string_view key);

// A resource id that names nothing in the window's table.
std::string invalid_rid(std::uint32_t rid);

// The scopes' refusals: a path outside the file-system scopes, a URL outside
// the HTTP scope, and a URL (with the program named to open it, if any)
// outside the opener's scope.
std::string forbidden_path(std::string_view path);
std::string url_not_in_scope(std::string_view url);
std::string url_not_openable(std::string_view url, const std::optional<std::string>& with);

}  // namespace shell
