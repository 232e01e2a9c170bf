#pragma once

#include <string>
#include <string_view>

namespace shell {

// Small letters for ASCII only: schemes, hosts, header names and media types
// are case-blind in ASCII alone, whatever locale the process runs in.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text);
bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix);

// The value of one hexadecimal digit, or -1.
int hex_digit(char c);

// Decodes %XX escapes and leaves any malformed one as it stands.
std::string percent_decode_lenient(std::string_view text);

}  // namespace shell
