#pragma once

#include <filesystem>
#include <memory>

#include "shell/backend.hpp"
#include "shell/folders.hpp"

namespace shell::gtk {

struct BackendOptions {
  // Where the web view keeps its storage between runs.
  std::filesystem::path webview_data_dir;
  // The name the automation session reports (test builds with WebDriver).
  std::string automation_name;
};

std::unique_ptr<Backend> make_backend(BackendOptions options);

// The platform's local data folder (the XDG data home).
std::filesystem::path user_data_dir();

// The desktop's folders, from GLib (XDG base and user folders).
std::shared_ptr<const PlatformFolders> make_platform_folders();

}  // namespace shell::gtk
