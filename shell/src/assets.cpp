/*
 * Looks up stored asset files by key through a collision-free slot table and decompresses them on
 * request. It also lists the stored files and the script hashes that apply to a page.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <memory>

namespace shell {

// Slot values are the file index plus one, so 0 marks an empty slot. If any two keys hash to one
// slot, an empty table is returned instead.
std::vector<std::uint16_t> asset_slot_table(std::span<const AssetFile> files, std::size_t size) {
  std::vector<std::uint16_t> slots(size, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& slot = slots[asset_key_hash(files[i].key) % size];
    if (slot != 0) return {};
    slot = static_cast<std::uint16_t>(i + 1);
  }
  return slots;
}

const AssetFile* AssetSource::find(std::string_view key) const {
  if (assets_.slots.empty()) return nullptr;
  std::uint16_t slot = assets_.slots[asset_key_hash(key) % assets_.slots.size()];
  if (slot == 0) return nullptr;
  const AssetFile& file = assets_.files[slot - 1];
  // A slot only says which file might match, so the key is compared to reject other keys that hash
  // to an occupied slot.
  return file.key == key ? &file : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetSource::get(std::string_view key) const {
  const AssetFile* file = find(key);
  if (!file) return std::nullopt;
  return brotli_decompress(file->stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetSource::listing() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(assets_.files.size());
  for (const AssetFile& f : assets_.files) out.emplace_back(f.key, f.stored);
  return out;
}

std::vector<ScriptHash> AssetSource::script_hashes(std::string_view page) const {
  std::vector<ScriptHash> out(assets_.globalScriptHashes.begin(), assets_.globalScriptHashes.end());
  for (const PageScriptHashes& p : assets_.pageScriptHashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

}  // namespace shell
