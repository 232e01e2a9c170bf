#pragma once

#include <pthread.h>

#include <functional>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/app_context.hpp"

namespace app {

inline constexpr std::string_view kContextThreadName = "create the generated app context";
inline constexpr std::string_view kContextFailedLine = "the generated application context failed to be created\n";
inline constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
// Allocations of at least this size bypass the heap (see run_with).
inline constexpr int kLargeBlockBytes = 1 << 20;

// The places where start-up meets the system, so tests can make them fail.
// The shipped program uses the defaults.
struct StartupSeams {
  std::function<shell::AppContext(shell::PageAssets)> build_context;
  int (*create_thread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = &pthread_create;
  // Runs the built application and gives the exit status; without it the
  // application runs in the display's window.
  std::function<int(shell::App&)> run_app;
};

// Starts the whole program; ends the process with the loop's exit status, or
// 101 after a fatal stop.
[[noreturn]] void run();
[[noreturn]] void run_with(StartupSeams seams);

// Steps 7-9 alone: builds the context on its own thread and waits for it.
shell::AppContext build_context_on_thread(const StartupSeams& seams, shell::PageAssets assets);

// The program's own command handler.
bool greet(shell::Invocation& invocation);

// The page assets compiled into the program.
shell::PageAssets page_assets();

}  // namespace app
