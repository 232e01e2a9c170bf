#pragma once

#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace test_support {

// The program's own parts that a harness builds with: its page and its
// command handler (greet). A build without the program (the Windows one)
// gives its own.
shell::PageAssets program_assets();
shell::CommandHandler program_handler();

}  // namespace test_support
