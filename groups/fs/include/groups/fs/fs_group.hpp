#pragma once

#include <memory>

#include "shell/group.hpp"

namespace app::groups {

// The "fs" command group with its default settings.
std::unique_ptr<shell::CommandGroup> make_fs_group();

}  // namespace app::groups
