#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct ScriptHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view value;  // "'sha256-<base64>'"
};

// One built-in file: its key ("/index.html") and its brotli stream.
struct AssetFile {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const ScriptHash> hashes;
};

// The page's files, laid out when the program is built: `slots` is an open
// hash table over the keys (index + 1, 0 for empty) sized so that no two keys
// share a slot, so a lookup is one hash and one key comparison.
struct PageAssets {
  std::span<const AssetFile> files;
  std::span<const std::uint16_t> slots;
  std::span<const ScriptHash> globalScriptHashes;
  std::span<const PageScriptHashes> pageScriptHashes;
};

constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Builds a slot table for `files` of the given size; empty when two keys
// collide. The build's generator and tests use it.
std::vector<std::uint16_t> asset_slot_table(std::span<const AssetFile> files, std::size_t size);

// The application's asset source over a PageAssets record. Nothing is
// cached: every get decompresses again.
class AssetSource {
 public:
  explicit AssetSource(PageAssets assets) : assets_(assets) {}

  void setup() {}
  // The decompressed bytes under `key`; nothing for an absent key or a
  // damaged stream.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> listing() const;
  std::vector<ScriptHash> script_hashes(std::string_view page) const;

  const PageAssets& record() const { return assets_; }

 private:
  const AssetFile* find(std::string_view key) const;
  PageAssets assets_;
};

// Decompresses one whole brotli stream; nothing when it is damaged or
// truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace shell
