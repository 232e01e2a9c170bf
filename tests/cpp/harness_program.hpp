#pragma once

#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace test_support {

// The program's own parts that a harness builds with: its page and its
// command handler (greet). The Windows build has neither, and gives an
// empty page and a handler that takes no command.
shell::PageAssets program_assets();
shell::CommandHandler program_handler();

}  // namespace test_support
