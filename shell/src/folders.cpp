/*
 * Maps each BaseDir, numbered from 1, to and from its "$" variable name, and turns a BaseDir into
 * a path through a PlatformFolders source. The App dirs are a base folder joined with the app
 * identifier. Every other dir comes straight from the platform and is kept only when it is
 * absolute.
 */
#include "shell/folders.hpp"

#include <array>

namespace shell {
namespace {

// Indexed by the BaseDir value minus one, so this order must follow the enum's numbering.
constexpr std::array<std::string_view, kBaseDirCount> kVariables = {
    "$AUDIO",  "$CACHE",   "$CONFIG",   "$DATA", "$LOCALDATA", "$DOCUMENT", "$DOWNLOAD",     "$PICTURE",
    "$PUBLIC", "$VIDEO",   "$RESOURCE", "$TEMP", "$APPCONFIG", "$APPDATA",  "$APPLOCALDATA", "$APPCACHE",
    "$APPLOG", "$DESKTOP", "$EXE",      "$FONT", "$HOME",      "$RUNTIME",  "$TEMPLATE",
};

}  // namespace

std::optional<BaseDir> base_dir_from_number(long long number) {
  // Only 1 through kBaseDirCount are accepted; 0, negatives and larger numbers give nothing.
  if (number < 1 || number > kBaseDirCount) return std::nullopt;
  return static_cast<BaseDir>(number);
}

std::string_view base_dir_variable(BaseDir dir) { return kVariables[static_cast<std::size_t>(dir) - 1]; }

std::optional<BaseDir> base_dir_from_variable(std::string_view variable) {
  // Names without a leading "$" are refused before the table is searched.
  if (!variable.starts_with('$')) return std::nullopt;
  for (std::size_t i = 0; i < kVariables.size(); ++i)
    if (kVariables[i] == variable) return static_cast<BaseDir>(i + 1);
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_base_dir(const PlatformFolders* folders, std::string_view identifier,
                                                      BaseDir dir) {
  if (!folders) return std::nullopt;
  auto under = [&](BaseDir base) -> std::optional<std::filesystem::path> {
    auto root = folders->folder(base);
    // An empty identifier gives nothing, so an App dir never falls back to the bare base folder.
    if (!root || identifier.empty()) return std::nullopt;
    return *root / std::string(identifier);
  };
  switch (dir) {
    case BaseDir::AppConfig: return under(BaseDir::Config);
    case BaseDir::AppData: return under(BaseDir::Data);
    case BaseDir::AppLocalData: return under(BaseDir::LocalData);
    case BaseDir::AppCache: return under(BaseDir::Cache);
    case BaseDir::AppLog:
      // AppLog is LocalData/identifier/logs, so base L and identifier x give L/x/logs.
      if (auto base = under(BaseDir::LocalData)) return *base / "logs";
      return std::nullopt;
    default: {
      auto path = folders->folder(dir);
      // A relative folder would move with the working directory: treat it as absent.
      if (path && !path->is_absolute()) return std::nullopt;
      return path;
    }
  }
}

}  // namespace shell
