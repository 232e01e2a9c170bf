#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::http {

// Header names and values are byte strings. The page holds them as text
// whose every character is one byte (U+0000 to U+00FF), and they cross the
// JSON road as that text in UTF-8.

// Each byte as the character of the same value, in UTF-8.
std::string bytes_to_text(std::string_view bytes);

// Each character back as one byte; nothing when the text is not UTF-8 or
// holds a character above U+00FF, which no byte stands for.
std::optional<std::string> text_to_bytes(std::string_view text);

}  // namespace app::http
