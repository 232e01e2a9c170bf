#pragma once

#include <functional>
#include <expected>
#include <string>
#include <string_view>

#include "shell/command.hpp"

namespace shell::ipc {

// The shell's IPC protocol between the page bridge and the host, shared by
// both channels: a POST on ipc://localhost/<percent-encoded command name>,
// or a script message carrying the same fields.

inline constexpr std::string_view kScheme = "ipc";
inline constexpr std::string_view kIpcUrl = "ipc://localhost/";
inline constexpr std::string_view kMessageHandler = "shellIpc";

// Request headers set by the bridge.
inline constexpr std::string_view kKeyHeader = "Shell-Invoke-Key";
inline constexpr std::string_view kCallbackHeader = "Shell-Callback";
inline constexpr std::string_view kErrorHeader = "Shell-Error";
// Response header: "ok" when the call succeeded, "error" when it failed.
inline constexpr std::string_view kStatusHeader = "Shell-Status";

// A fresh per-run key from the system's cryptographic random source:
// 32 bytes as 64 lower-case hex digits. Fails only when the source does.
std::expected<std::string, std::string> make_invoke_key();

// Compares in time independent of where the texts differ.
bool keys_equal(std::string_view expected, std::string_view given);

// The page bridge with `invoke_key` written into it.
std::string bridge_script(std::string_view invoke_key);

// "%XX" sequences decoded; fails on a malformed one. "+" stays "+".
std::expected<std::string, std::string> percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view text);

// A call from its transport parts: the percent-encoded command name, the
// request headers (names in any case; kept in lower case) and the body.
// An "application/json" body becomes the JSON argument (an empty one an
// empty object), anything else raw bytes. The body stays bytes here: it is
// parsed only once the call has passed the permission check, and never for
// a command that reads its JSON raw (see parse_json_body). Fails with the
// text the page gets.
std::expected<Call, std::string> make_call(std::string_view encoded_name, Headers headers, Bytes body,
                                           CallOrigin origin);

// Turns a call's "application/json" body into its JSON argument (an empty
// body into an empty object); other bodies are left as they are.
std::expected<void, std::string> parse_json_body(Call& call);

// An answer as the channels send it back.
struct EncodedAnswer {
  bool ok = false;
  std::string content_type;  // "application/json", "text/plain" or "application/octet-stream"
  std::string body;
};
EncodedAnswer encode_answer(const Answer& answer);

}  // namespace shell::ipc
