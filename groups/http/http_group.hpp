#pragma once

#include <memory>

#include "shell/group.hpp"

namespace app::groups {

// The "http" command group with its default settings.
std::unique_ptr<shell::CommandGroup> make_http_group();

}  // namespace app::groups
