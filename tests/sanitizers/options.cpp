// The sanitizers' settings for the C++ tests, built into the sanitizer
// builds' test program so that every run of it (a death test's child too)
// has them: a failed allocation still reaches the program's own report, and
// any finding ends the test that made it.
#include <gtest/gtest.h>

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

// A death test's child starts threads; a fresh process does so cleanly. The
// flag is set once the test program runs: set while globals are still being
// built, gtest's own flag string may not exist yet, and the value is lost
// (and leaked).
class ThreadsafeDeathTests : public testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const testing::Environment* const kThreadsafeDeathTests =
    testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);  // gtest owns it

}  // namespace
