#pragma once

#include <memory>

#include "shell/folders.hpp"

namespace shell {

// The Windows shell's known folders (SHGetKnownFolderPath), for a Windows
// backend to hand out: LocalData is %LOCALAPPDATA%. Built on Windows only.
std::shared_ptr<const PlatformFolders> make_known_folders();

}  // namespace shell
