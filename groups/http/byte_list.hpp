#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.hpp"

namespace app::http {

// A decoded byte list, or why the text is not one.
struct ByteListError {
  std::string reason;
  std::size_t offset = 0;  // where in the text the fault is
};

// Decodes a JSON list of byte values ("[1, 2, 255]") straight into bytes.
// Every element must be a whole number 0 to 255 written in plain decimal
// (no sign, no leading zero, no fraction or exponent); JSON white space may
// stand around the brackets and commas. `text` must hold exactly the list.
std::expected<shell::Bytes, ByteListError> decode_byte_list(std::string_view text);

// The same, for a list that begins at `text[start]` and may be followed by
// more text; `end` receives the offset just past the closing bracket.
std::expected<shell::Bytes, ByteListError> decode_byte_list_at(std::string_view text, std::size_t start,
                                                               std::size_t& end);

// The argument object of `fetch` read from its raw JSON text, with
// `clientConfig.data` decoded by the byte-list scanner instead of becoming a
// JSON tree. `args` is the argument object with `data` left out; `data` is
// absent for a JSON null (or no key), else the decoded bytes.
struct FetchArgs {
  shell::Json args;
  std::optional<shell::Bytes> data;
};

// Fails with the reason that follows "invalid args `clientConfig` for command
// `fetch`: ", or, for text that is not JSON at all, the parser's own message.
std::expected<FetchArgs, std::string> read_fetch_args(std::string_view raw_json);

// The same for an argument object that is already a JSON tree (a call that
// reached the host by another road): `data` must still be a byte list.
std::expected<FetchArgs, std::string> read_fetch_args_tree(shell::Json args);

}  // namespace app::http
