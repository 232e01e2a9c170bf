/*
 * Supplies the Windows folder behind each BaseDir. Most come from the shell's known-folder ids;
 * the temp folder comes from the temp path and the resource folder from the running executable's
 * folder. Each lookup is made afresh on every call, and a failed lookup gives no path rather than
 * an error.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "shell/known_folders.hpp"

namespace shell {
namespace {

std::optional<std::filesystem::path> known(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  // KF_FLAG_DONT_VERIFY skips the check that the folder exists, so the path may name a folder not
  // yet created.
  HRESULT got = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  // The shell allocates the text even when it fails; it is ours to free.
  std::optional<std::filesystem::path> out;
  // An empty path is treated the same as a failed lookup.
  if (SUCCEEDED(got) && path && *path) out = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return out;
}

std::optional<std::filesystem::path> temp_folder() {
  wchar_t buffer[MAX_PATH + 1];
  // The result is the length without the terminating null, or the size needed when the buffer is
  // too small; 0 or anything over MAX_PATH gives nothing.
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

std::optional<std::filesystem::path> program_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the name was cut short, so the buffer doubles and
    // the call repeats.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n)).parent_path();
    if (buffer.size() >= 32768) return std::nullopt;  // the longest path Windows has
    buffer.resize(buffer.size() * 2);
  }
}

class KnownFolders final : public PlatformFolders {
 public:
  std::optional<std::filesystem::path> folder(BaseDir dir) const override {
    switch (dir) {
      case BaseDir::Audio: return known(FOLDERID_Music);
      case BaseDir::Cache:
      // Cache and LocalData share the local app-data folder, and Config and Data share the roaming
      // one, so the matching App dirs end up under those folders.
      case BaseDir::LocalData: return known(FOLDERID_LocalAppData);
      case BaseDir::Config:
      case BaseDir::Data: return known(FOLDERID_RoamingAppData);
      case BaseDir::Document: return known(FOLDERID_Documents);
      case BaseDir::Download: return known(FOLDERID_Downloads);
      case BaseDir::Picture: return known(FOLDERID_Pictures);
      case BaseDir::Public: return known(FOLDERID_Public);
      case BaseDir::Video: return known(FOLDERID_Videos);
      case BaseDir::Desktop: return known(FOLDERID_Desktop);
      case BaseDir::Template: return known(FOLDERID_Templates);
      case BaseDir::Font: return known(FOLDERID_Fonts);
      case BaseDir::Home: return known(FOLDERID_Profile);
      case BaseDir::Temp: return temp_folder();
      case BaseDir::Resource: return program_folder();
      // Windows has no folder for programs of the user's own or for runtime files.
      default: return std::nullopt;
    }
  }
};

}  // namespace

std::shared_ptr<const PlatformFolders> make_known_folders() { return std::make_shared<KnownFolders>(); }

}  // namespace shell
