/*
 * Serves embedded page files for a request path. The path is cut at any query or fragment,
 * percent-decoded with bad bytes replaced, and looked up under several candidate keys, falling
 * back to index.html. HTML files are repaired into valid UTF-8 before they are served. The content
 * type comes from the bytes' leading signature, or from the extension when sniffing finds nothing,
 * finds plain text, or the request is for an SVG.
 */
#include "shell/page_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/text.hpp"

namespace shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Compares uppercased bytes against `prefix`, so prefixes must be written in upper case; "<html"
// and "<HTML" both match "<HTML".
bool starts_with_ci(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(bytes[i]) != static_cast<unsigned char>(prefix[i])) return false;
  return true;
}

// A -1 in a signature stands for any byte at that place.
bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<int> sig) {
  if (bytes.size() < sig.size()) return false;
  std::size_t i = 0;
  for (int b : sig) {
    if (b >= 0 && bytes[i] != b) return false;
    ++i;
  }
  return true;
}

}  // namespace

// Copies valid UTF-8 through and replaces each invalid stretch with one U+FFFD. A byte that cannot
// start a sequence gives one replacement. A sequence cut short gives one replacement for the bytes
// that fit so far, and scanning resumes at the byte that broke it. E2 82 41 gives U+FFFD then "A".
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, F5 and above, and continuation bytes, never start a sequence, so each of them alone
    // gets a replacement.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The second byte's range is narrowed for E0 (no overlong forms), ED (no surrogates), F0 (no
      // overlong forms) and F4 (nothing past U+10FFFF).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a broken sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    // The loop also stops at the end of the text, so a sequence cut off there becomes one
    // replacement.
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == len) out.append(in.substr(i, len));
    else out += kReplacement;
    i += j;
  }
  return out;
}

// Decodes, then repairs, so whatever bytes the escapes produce end up as valid UTF-8.
std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode_lenient(text)); }

// Checks the leading signatures in order and the first match wins; an empty string means nothing
// matched.
std::string sniff_content_type(std::span<const std::uint8_t> b) {
  if (starts_with(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts_with(b, {'G', 'I', 'F', '8', -1, 'a'})) return "image/gif";
  if (starts_with(b, {'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'})) return "image/webp";
  // BMP also needs at least 14 bytes, so a short text that happens to start with "BM" is not taken
  // for an image.
  if (starts_with(b, {'B', 'M'}) && b.size() >= 14) return "image/bmp";
  if (starts_with(b, {0x00, 0x00, 0x01, 0x00})) return "image/x-icon";
  if (starts_with(b, {'%', 'P', 'D', 'F', '-'})) return "application/pdf";
  if (starts_with(b, {0x1F, 0x8B, 0x08})) return "application/gzip";
  if (starts_with(b, {'P', 'K', 0x03, 0x04})) return "application/zip";
  if (starts_with(b, {'w', 'O', 'F', 'F'})) return "font/woff";
  if (starts_with(b, {'w', 'O', 'F', '2'})) return "font/woff2";
  if (starts_with(b, {0x00, 0x61, 0x73, 0x6D})) return "application/wasm";
  if (starts_with(b, {'O', 'g', 'g', 'S', 0x00})) return "audio/ogg";
  if (starts_with(b, {-1, -1, -1, -1, 'f', 't', 'y', 'p'})) return "video/mp4";

  // HTML markup: after leading white space, one of the opening tags that only
  // HTML has, followed by a blank or ">".
  std::size_t i = 0;
  // A leading UTF-8 byte order mark is skipped before the white space.
  if (starts_with(b, {0xEF, 0xBB, 0xBF})) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  auto rest = b.subspan(i);
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kTags) {
    if (!starts_with_ci(rest, tag)) continue;
    if (tag == "<!--") return "text/html";
    // Apart from "<!--", a tag counts only when a space or ">" follows it, so "<Bold" does not
    // match "<B" but "<b>" does.
    if (rest.size() > tag.size() && (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) return "text/html";
  }
  return {};
}

// Looks up the text after the last dot, with case mattering. No dot, or an extension not in the
// table, gives text/html. The dot may sit in a directory name, so "v1.2/readme" gives the
// extension "2/readme".
std::string_view content_type_for_extension(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Row& r : kTable)
    if (r.ext == ext) return r.type;
  return "text/html";
}

std::optional<PageFile> serve_page_file(const AssetSource& assets, std::string_view raw) {
  // Query and fragment are cut before decoding, so an encoded %3F stays part of the name.
  std::string_view path = raw.substr(0, raw.find_first_of("?#"));
  // One trailing slash is dropped, so "docs/" is looked up as docs, docs.html and docs/index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  // An empty path means the root and is served as index.html; one leading slash is removed here
  // and added back by key_for.
  if (decoded.empty()) decoded = "index.html";
  else if (decoded.front() == '/') decoded.erase(0, 1);

  // Keys use forward slashes and one leading slash, so "a\b.css" becomes "/a/b.css".
  auto key_for = [](std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    return "/" + p;
  };
  // Tried in order: the exact path, then path.html, then path/index.html, then the root
  // index.html. An unknown path therefore serves the root page, and nothing is found only when
  // index.html itself is absent.
  const std::string candidates[] = {key_for(decoded), key_for(decoded + ".html"), key_for(decoded + "/index.html"),
                                    key_for("index.html")};
  for (const std::string& key : candidates) {
    auto bytes = assets.get(key);
    if (!bytes) continue;
    PageFile file{key, std::move(*bytes), {}};
    // Only keys ending in .html are repaired as UTF-8; other files keep their raw bytes.
    if (ends_with(key, ".html")) {
      std::string text =
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
      file.bytes.assign(text.begin(), text.end());
    }
    std::string sniffed = sniff_content_type(file.bytes);
    // The extension is taken from `decoded`, the requested path, not from the key found. A request
    // for "docs" served by /docs.html has no dot and falls back to text/html, and an .svg request
    // always gets its type from the extension.
    if (ends_with(decoded, ".svg") || sniffed.empty() || sniffed == "text/plain")
      file.content_type = content_type_for_extension(decoded);
    else file.content_type = std::move(sniffed);
    return file;
  }
  return std::nullopt;
}

}  // namespace shell
