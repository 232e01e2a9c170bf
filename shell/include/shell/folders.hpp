#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The numbered base folders of the page commands.
enum class BaseDir : int {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

inline constexpr int kBaseDirCount = 23;

// The platform's own folders. The backend supplies them (the core never asks
// the desktop itself); the program's own folders are derived from these.
// A folder the platform does not have is nullopt.
class PlatformFolders {
 public:
  virtual ~PlatformFolders() = default;
  // Called only for the platform-level members (not the App* ones).
  virtual std::optional<std::filesystem::path> folder(BaseDir dir) const = 0;
};

// The full path of `dir`: the platform's folder, or for the App* members the
// matching platform folder joined with `identifier` (AppLog: the local data
// folder, the identifier, then "logs"). nullopt when the platform has none.
std::optional<std::filesystem::path> resolve_base_dir(const PlatformFolders* folders, std::string_view identifier,
                                                      BaseDir dir);

// A base folder from its page number; nullopt for numbers outside 1..23.
std::optional<BaseDir> base_dir_from_number(long long number);

// The scope variable of a folder: "$LOCALDATA", "$APPLOCALDATA", ...
std::string_view base_dir_variable(BaseDir dir);
// The folder named by a scope variable, with or without its "$".
std::optional<BaseDir> base_dir_from_variable(std::string_view variable);

}  // namespace shell
