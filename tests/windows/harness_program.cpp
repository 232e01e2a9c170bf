/*
 * Gives the Windows test program no page assets and a handler that returns false for every
 * invocation.
 */
#include "tests/cpp/harness_program.hpp"

namespace test_support {

shell::PageAssets program_assets() { return {}; }
shell::CommandHandler program_handler() {
  return [](shell::Invocation&) { return false; };
}

}  // namespace test_support
