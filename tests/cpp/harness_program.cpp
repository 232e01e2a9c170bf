#include "harness_program.hpp"

#include "src/lib.hpp"

namespace test_support {

shell::PageAssets program_assets() { return app::page_assets(); }
shell::CommandHandler program_handler() { return &app::greet; }

}  // namespace test_support
