#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace shell {

// Names the calling thread. The full name is kept for fatal-stop reports;
// the operating system keeps its first 15 bytes, except on the main thread,
// whose name is the process's and stays the program's.
void set_thread_name(std::string_view name);
const std::string& thread_name();

// Writes the fatal-stop report (thread name, source position, message) on
// standard error and ends the process with status 101.
[[noreturn]] void fatal_stop(std::string_view message, std::source_location where = std::source_location::current());

// On a thread that asked for it, a fatal stop writes its report and then
// unwinds the thread with FatalUnwind instead of ending the process, so the
// thread that waits for it decides what follows.
struct FatalUnwind {};
void unwind_fatal_stops_on_this_thread();

inline constexpr int kFatalExitStatus = 101;

}  // namespace shell
