#pragma once

#include <memory>
#include <string_view>

#include "groups/opener/desktop.hpp"
#include "shell/group.hpp"

namespace app::groups {

// The page script that sends clicks on outward links to the opener.
extern const std::string_view kOpenerPageScript;

// The "opener" command group: opens URLs with the desktop's default handler
// (GIO's, or the `desktop` given) and shows files in the file manager.
std::unique_ptr<shell::CommandGroup> make_opener_group();
std::unique_ptr<shell::CommandGroup> make_opener_group(std::shared_ptr<Desktop> desktop);

}  // namespace app::groups
