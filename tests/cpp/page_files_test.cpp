/*
 * Checks how the built page's files are served from a record of brotli-compressed assets. A test
 * record is built from compressed entries plus one damaged stream, laid out with asset_slot_table
 * and wrapped in an AssetSource, whose get() yields a key's decompressed bytes or nothing when the
 * stream cannot be decoded. serve_page_file maps a request path to a key, falls back to
 * /index.html, and sets a content type; percent_decode_lossy and content_type_for_extension are
 * checked on their own. The last test opens the built-in page itself and checks its files, its
 * single script hash and the size of its icon.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/page_files.hpp"
#include "src/lib.hpp"

namespace {

// Compresses at quality 5; out starts at the worst-case size and is cut to the size the encoder
// writes back through size.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The source expression of a CSP hash: 'sha256-' and the digest in base64.
std::string csp_sha256_of(const std::vector<std::uint8_t>& bytes) {
  // SHA-256 gives 32 bytes, which base64 writes as 44 characters ending in one =, so the result is
  // 8 + 44 + 1 = 53 characters, the size the last test checks.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Room for the base64 of the largest digest plus the NUL that EVP_EncodeBlock writes; n counts
  // the characters without it.
  unsigned char b64[4 * EVP_MAX_MD_SIZE / 3 + 4] = {};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A small record shaped like the built page, with one damaged file.
struct Fixture {
  // Keys and stored bytes, one pair per file: /broken.js holds bytes that do not decode, and
  // /bad.html compresses text containing a byte that is not UTF-8.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored{
      {"/assets/index-2KHWkT5d.css", brotli("body{}")},
      {"/index.html", brotli("<!doctype html><html></html>")},
      {"/assets/index-KBHrs9No.js", brotli("console.log(1)")},
      {"/favicon.jpg", brotli("\xFF\xD8\xFF\xE0jpeg")},
      {"/broken.js", {0x1b, 0xff, 0x00, 0x12}},
      {"/logo.svg", brotli("<svg/>")},
      {"/notes.txt", brotli("plain")},
      {"/docs/index.html", brotli("<html>docs</html>")},
      {"/bad.html", brotli("a\xFF"
                           "b")}};
  std::vector<shell::AssetFile> files;
  std::vector<std::uint16_t> slots;
  // Declared after files and slots, so both already exist when make() fills them during
  // construction.
  shell::AssetSource source{make()};

  shell::PageAssets make() {
    for (const auto& [key, bytes] : stored) files.push_back({key, bytes});
    // Tries table sizes from the file count upward until asset_slot_table returns a non-empty
    // table; with these nine files the first try is 9.
    for (std::size_t n = files.size(); slots.empty(); ++n) slots = shell::asset_slot_table(files, n);
    // The last two members stay empty here.
    return {files, slots, {}, {}};
  }
};

// The cases show a path served as itself, with .html added, as a folder's index.html, or else as
// /index.html; a query or fragment, a trailing slash, percent escapes and a backslash are all
// handled before matching.
TEST(PageFiles, ServesRequestPathsByTheFourCandidates) {
  Fixture f;
  struct Case {
    std::string path, key, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-KBHrs9No.js?v=1#top", "/assets/index-KBHrs9No.js", "text/javascript"},
      {"/assets/index-2KHWkT5d.css", "/assets/index-2KHWkT5d.css", "text/css"},
      {"/favicon.jpg", "/favicon.jpg", "image/jpeg"},
      {"/favicon.jpg/", "/favicon.jpg", "image/jpeg"},
      {"/%66avicon.jpg", "/favicon.jpg", "image/jpeg"},
      {"/index", "/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},    // no "." : the page as html
      {"/index.htm", "/index.html", "text/html"},   // one byte short: falls back
      {"/missing.js", "/index.html", "text/html"},  // html bytes sniffed as html
      {"/broken.js", "/index.html", "text/html"},   // a damaged stream is absent
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/notes.txt", "/notes.txt", "text/plain"},
      {"/assets\\index-KBHrs9No.js", "/assets/index-KBHrs9No.js", "text/javascript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The served bytes must match what get() yields for the expected key, which is the
    // decompressed content.
    auto file = shell::serve_page_file(f.source, c.path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->key, c.key);
    EXPECT_EQ(file->content_type, c.type);
    EXPECT_EQ(text_of(file->bytes), text_of(*f.source.get(c.key)));
  }
}

TEST(PageFiles, TypeFollowsTheRequestedPathNotTheServedKey) {
  Fixture f;
  // The page's bytes are sniffed as HTML whatever was asked for.
  EXPECT_EQ(shell::serve_page_file(f.source, "/nothing.css")->content_type, "text/html");
  // The js key under a query-less alias keeps the requested path's type.
  EXPECT_EQ(shell::serve_page_file(f.source, "/assets/index-KBHrs9No.js")->content_type, "text/javascript");
}

TEST(PageFiles, HtmlIsPassedThroughLossyUtf8) {
  Fixture f;
  // 0xFF cannot start a UTF-8 sequence, so it becomes U+FFFD, written EF BF BD.
  auto file = shell::serve_page_file(f.source, "/bad.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(text_of(file->bytes),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(PageFiles, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(shell::percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(shell::percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  // A lone or truncated sequence becomes a single U+FFFD; escapes that are cut short or not hex
  // stay as written.
  EXPECT_EQ(shell::percent_decode_lossy("%FFx"), "\xEF\xBF\xBDx");
  EXPECT_EQ(shell::percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD");
  EXPECT_EQ(shell::percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(shell::percent_decode_lossy("%zz"), "%zz");
}

TEST(PageFiles, NothingWhenThePageItselfIsDamaged) {
  std::vector<std::uint8_t> broken = {0x1b, 0xff, 0x00};
  std::vector<shell::AssetFile> files{{"/index.html", broken}};
  // A table of one slot for one file.
  auto slots = shell::asset_slot_table(files, 1);
  shell::AssetSource source({files, slots, {}, {}});
  EXPECT_FALSE(source.get("/index.html"));
  // Even the fallback to the page fails, so nothing is served.
  EXPECT_FALSE(shell::serve_page_file(source, "/"));
}

TEST(PageFiles, ExtensionTable) {
  struct Case {
    const char *path, *type;
  } cases[] = {{"a.css", "text/css"},
               {"a.less", "text/css"},
               {"a.sass", "text/css"},
               {"a.styl", "text/css"},
               {"a.csv", "text/csv"},
               {"a.html", "text/html"},
               {"a.ico", "image/vnd.microsoft.icon"},
               {"a.js", "text/javascript"},
               {"a.mjs", "text/javascript"},
               {"a.json", "application/json"},
               {"a.jsonld", "application/ld+json"},
               {"a.mp4", "video/mp4"},
               {"a.bin", "application/octet-stream"},
               {"a.rtf", "application/rtf"},
               {"a.svg", "image/svg+xml"},
               {"a.txt", "text/plain"},
               {"a.wasm", "text/html"},
               {"noext", "text/html"}};
  // Unknown extensions such as .wasm, and paths with no extension, get text/html.
  for (const Case& c : cases) EXPECT_EQ(shell::content_type_for_extension(c.path), c.type) << c.path;
}

TEST(BuiltInPage, HoldsTheFourFilesWithTheScriptHash) {
  shell::AssetSource source(app::page_assets());
  // The listing keeps the record's order, which is not sorted by key.
  auto listing = source.listing();
  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[0].first, "/assets/index-2KHWkT5d.css");
  EXPECT_EQ(listing[1].first, "/index.html");
  EXPECT_EQ(listing[2].first, "/assets/index-KBHrs9No.js");
  EXPECT_EQ(listing[3].first, "/favicon.jpg");

  auto page = source.get("/index.html");
  ASSERT_TRUE(page);
  std::string html = text_of(*page);
  // The page refers to the script and the stylesheet by their keys.
  EXPECT_NE(html.find(std::string(listing[2].first)), std::string::npos);
  EXPECT_NE(html.find(std::string(listing[0].first)), std::string::npos);

  auto hashes = source.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, shell::ScriptHash::Kind::Script);
  EXPECT_TRUE(hashes[0].value.starts_with("'sha256-") && hashes[0].value.ends_with("='"));
  EXPECT_EQ(hashes[0].value.size(), 8u + 44u + 1u);
  // The hash is the built script's own, as served.
  auto script = source.get(listing[2].first);
  ASSERT_TRUE(script);
  // Hashing the served bytes ties the page's script hash to the script that is actually delivered.
  EXPECT_EQ(hashes[0].value, csp_sha256_of(*script));

  auto icon = shell::serve_page_file(source, "/favicon.jpg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/jpeg");
  // A 348 x 512 JPEG: the frame header holds the height, then the width.
  const auto& b = icon->bytes;
  bool found = false;
  // After the 0xFF marker of a baseline (C0) or progressive (C2) frame come two length bytes and
  // one precision byte, so the height sits at i+5..i+6 and the width at i+7..i+8; the bound i + 8
  // < size keeps those reads in range.
  for (std::size_t i = 0; i + 8 < b.size(); ++i)
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      EXPECT_EQ((b[i + 5] << 8) | b[i + 6], 512);
      EXPECT_EQ((b[i + 7] << 8) | b[i + 8], 348);
      found = true;
      break;
    }
  EXPECT_TRUE(found);
}

}  // namespace
