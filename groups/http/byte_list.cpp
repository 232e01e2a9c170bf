#include "byte_list.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "shell/errors.hpp"

namespace app::http {
namespace {

using shell::Bytes;
using shell::Json;

constexpr std::size_t npos = std::string_view::npos;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline unsigned digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// Why the character at an element's place is not a byte value.
const char* not_a_byte(char c, bool after_digits) {
  if (after_digits) {
    if (c == '.' || c == 'e' || c == 'E') return "not a whole number";
    return "expected a comma or the end of the list";
  }
  switch (c) {
    case '-': return "negative value";
    case '+': return "a sign is not allowed";
    case '[': return "nested list";
    case ']': return "trailing comma";
    case '.': return "not a whole number";
    default: return "not a number";
  }
}

}  // namespace

std::expected<Bytes, ByteListError> decode_byte_list_at(std::string_view text, std::size_t start, std::size_t& end) {
  const char* const base = text.data();
  auto fail = [&](const char* at, const char* reason) {
    return std::unexpected(ByteListError{reason, static_cast<std::size_t>(at - base)});
  };
  if (start >= text.size() || text[start] != '[') return fail(base + std::min(start, text.size()), "expected a list");
  const char* p = base + start + 1;
  // A well-formed list holds no other ']' (no strings, no nesting), so the
  // first one is its end; everything below reads at most up to it, which
  // keeps the loop free of length checks.
  const char* close = static_cast<const char*>(std::memchr(p, ']', text.size() - start - 1));
  if (!close) return fail(base + text.size(), "unterminated list");

  while (is_ws(*p)) ++p;
  if (p == close) {
    end = static_cast<std::size_t>(close - base) + 1;
    return Bytes{};
  }
  // Every element but the last is followed by a comma, so the commas bound
  // the count and the output is sized once.
  Bytes out(static_cast<std::size_t>(std::count(p, close, ',')) + 1);
  std::uint8_t* o = out.data();
  for (;;) {
    unsigned v = digit(*p);
    if (v > 9) return fail(p, not_a_byte(*p, false));
    ++p;
    unsigned d = digit(*p);
    if (d <= 9) {
      if (v == 0) return fail(p - 1, "leading zero");
      v = v * 10 + d;
      ++p;
      d = digit(*p);
      if (d <= 9) {
        v = v * 10 + d;
        ++p;
        if (digit(*p) <= 9 || v > 255) return fail(p - 3, "value out of range 0 to 255");
      }
    }
    *o++ = static_cast<std::uint8_t>(v);
    char c = *p;
    if (c != ',') {
      while (is_ws(c)) c = *++p;
      if (p == close) break;
      if (c != ',') return fail(p, not_a_byte(c, true));
    }
    ++p;
    while (is_ws(*p)) ++p;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  end = static_cast<std::size_t>(close - base) + 1;
  return out;
}

std::expected<Bytes, ByteListError> decode_byte_list(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  std::size_t end = 0;
  auto bytes = decode_byte_list_at(text, i, end);
  if (!bytes) return bytes;
  while (end < text.size() && is_ws(text[end])) ++end;
  if (end != text.size()) return std::unexpected(ByteListError{"text after the list", end});
  return bytes;
}

namespace {

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Past the string that opens at t[i]; npos when it does not end.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') ++j;
    else if (t[j] == '"') return j + 1;
  }
  return npos;
}

// Past the value that begins at t[i], without checking it (the JSON parser
// checks everything but the byte list afterwards); npos when it does not end.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t j = i; j < t.size(); ++j) {
      char k = t[j];
      if (k == '"') {
        j = skip_string(t, j);
        if (j == npos) return npos;
        --j;
      } else if (k == '{' || k == '[') {
        ++depth;
      } else if (k == '}' || k == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return npos;
  }
  std::size_t j = i;
  while (j < t.size() && !is_ws(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']') ++j;
  return j;
}

// Where the value of the first member named `key` of the object that opens
// at t[i] begins; npos when the object has none or cannot be walked.
std::size_t find_member(std::string_view t, std::size_t i, std::string_view key) {
  if (i >= t.size() || t[i] != '{') return npos;
  i = skip_ws(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    std::size_t key_end = skip_string(t, i);
    if (key_end == npos) return npos;
    std::string_view name = t.substr(i + 1, key_end - i - 2);
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return npos;
    i = skip_ws(t, i + 1);
    if (name == key) return i;
    i = skip_value(t, i);
    if (i == npos) return npos;
    i = skip_ws(t, i);
    if (i < t.size() && t[i] == ',') i = skip_ws(t, i + 1);
    else return npos;
  }
  return npos;
}

std::string byte_list_reason(const ByteListError& e, std::size_t base_offset) {
  return fmt::format("`data` must be a list of byte values 0 to 255: {} at character {}", e.reason,
                     e.offset - base_offset);
}

}  // namespace

std::expected<FetchArgs, std::string> read_fetch_args_tree(Json args) {
  if (!args.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected an object", args.type_name()));
  auto config = args.find("clientConfig");
  if (config == args.end()) return std::unexpected(shell::missing_key("fetch", "clientConfig"));
  if (!config->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected an object", config->type_name()));
  FetchArgs out;
  auto data = config->find("data");
  if (data != config->end()) {
    if (data->is_array()) {
      Bytes bytes;
      bytes.reserve(data->size());
      for (const Json& v : *data) {
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255)
          return std::unexpected(fmt::format("`data` must be a list of byte values 0 to 255: found {}", v.dump()));
        bytes.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
      }
      out.data = std::move(bytes);
    } else if (!data->is_null()) {
      return std::unexpected(
          fmt::format("`data`: invalid type: {}, expected a list of byte values or null", data->type_name()));
    }
    config->erase(data);
  }
  out.args = std::move(args);
  return out;
}

std::expected<FetchArgs, std::string> read_fetch_args(std::string_view raw) {
  std::size_t top = skip_ws(raw, 0);
  std::size_t config = find_member(raw, top, "clientConfig");
  std::size_t data = config == npos ? npos : find_member(raw, config, "data");
  if (data == npos || raw[data] != '[') {
    // No byte list to spare the parser: the text is small, parse it whole.
    Json args = Json::parse(raw, nullptr, false);
    if (args.is_discarded()) return std::unexpected(std::string("the argument is not valid JSON"));
    return read_fetch_args_tree(std::move(args));
  }
  std::size_t end = 0;
  auto bytes = decode_byte_list_at(raw, data, end);
  if (!bytes) return std::unexpected(byte_list_reason(bytes.error(), data));

  // Everything but the list goes through the JSON parser, with the list
  // replaced by null in a copy of the (small) rest of the text.
  std::string rest;
  rest.reserve(data + 4 + (raw.size() - end));
  rest.append(raw.substr(0, data)).append("null").append(raw.substr(end));
  Json args = Json::parse(rest, nullptr, false);
  if (args.is_discarded()) return std::unexpected(std::string("the argument is not valid JSON"));
  auto read = read_fetch_args_tree(std::move(args));
  if (!read) return read;
  // A second `data` key would have won in the parser; the first one is used
  // only when the parsed object agrees that there is a list here.
  if (!read->data) read->data = std::move(*bytes);
  return read;
}

}  // namespace app::http
