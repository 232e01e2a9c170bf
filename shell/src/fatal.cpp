#include "shell/fatal.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

namespace shell {
namespace {

thread_local std::string t_name;
thread_local bool t_unwind = false;

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_thread_name(std::string_view name) {
  t_name = std::string(name);
#ifdef __linux__
  // There the main thread's name is the process's, the one ps, top and pgrep
  // show: it keeps the program's name, and only the reports use this one.
  if (::gettid() == ::getpid()) return;
#endif
  char short_name[16] = {};
  name.copy(short_name, sizeof short_name - 1);
  pthread_setname_np(pthread_self(), short_name);
}

const std::string& thread_name() {
  static const std::string unnamed = "<unnamed>";
  return t_name.empty() ? unnamed : t_name;
}

void unwind_fatal_stops_on_this_thread() { t_unwind = true; }

void fatal_stop(std::string_view message, std::source_location where) {
  std::string report = fmt::format("thread '{}' stopped at {}:{}:{}:\n{}\n", thread_name(), where.file_name(),
                                   where.line(), where.column(), message);
  write_all(report);
  if (t_unwind) throw FatalUnwind{};
  std::_Exit(kFatalExitStatus);
}

}  // namespace shell
