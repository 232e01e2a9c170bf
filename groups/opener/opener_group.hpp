#pragma once

#include <memory>
#include <string_view>

#include "shell/group.hpp"

namespace app::groups {

// The page script that sends clicks on outward links to the opener.
extern const std::string_view kOpenerPageScript;

// The "opener" command group: opens URLs with the desktop's default handler.
std::unique_ptr<shell::CommandGroup> make_opener_group();

}  // namespace app::groups
