#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/group.hpp"

namespace app::groups {

// What the "http" group may be given besides its defaults. The program uses
// the defaults; tests point the group at their own folder, environment and
// test root.
struct HttpGroupOptions {
  // The folder of ".cookies"; empty: the program's own local data folder (the
  // XDG data home joined with the application identifier).
  std::filesystem::path data_dir;
  // PEM roots trusted besides the carried ones (a test build's own root).
  std::string extra_roots;
  // Where the proxy variables are read; empty: the process environment.
  std::function<const char*(const char*)> getenv;
  // The desktop's proxy for a URL ("" for none); empty: GIO's resolver.
  std::function<std::optional<std::string>(const std::string& url)> system_proxy;
  // How long a transfer may move no byte, a connection take, and an answer
  // take once the request has gone; empty: the engine's own (60 s, 30 s and
  // 2 min). Tests shorten them.
  std::optional<std::chrono::seconds> stall_window;
  std::optional<std::chrono::milliseconds> connect_window;
  std::optional<std::chrono::seconds> answer_window;
};

// The "http" command group with its default settings.
std::unique_ptr<shell::CommandGroup> make_http_group();
std::unique_ptr<shell::CommandGroup> make_http_group(HttpGroupOptions options);

// The user agent that the group sends when the page gives none.
std::string http_user_agent();

}  // namespace app::groups
