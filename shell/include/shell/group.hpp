#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/resources.hpp"

namespace shell {

class Runtime;
struct ScopeEntryLists;

enum class RunsOn { Main, Worker };

// One call on its way to a command: the call, its responder, the shell's
// services and the scope entries that the permission check granted it.
struct Invocation {
  Call call;
  Responder respond;
  Runtime* runtime = nullptr;
  // The scopes of the matching grants, then the group's global scope.
  std::vector<const ScopeEntryLists*> scopes;
  // The resources of the page load that made the call: what the command
  // opens belongs to that page, and goes with it.
  std::shared_ptr<ResourceTable> resources = {};
};

struct Command {
  std::string name;
  RunsOn runs_on = RunsOn::Main;
  std::function<void(Invocation&)> run;
  // Takes a JSON body as the raw bytes it came in (with its content type
  // among the headers) instead of a parsed tree: for arguments too large to
  // build a tree of, such as an upload's byte list.
  bool raw_json = false;
  // The place (a JSON pointer) of a byte array that the command takes as
  // raw bytes in Call::byte_argument when the bridge sent it raw; a byte
  // array anywhere else is rebuilt as the list of byte values it stands for.
  std::string raw_bytes_at = {};
};

// A named command group: its commands, an optional page script injected into
// every page, and a set-up step run when the application is built.
class CommandGroup {
 public:
  explicit CommandGroup(std::string name, std::string page_script = {})
      : name_(std::move(name)), page_script_(std::move(page_script)) {}
  virtual ~CommandGroup() = default;
  CommandGroup(const CommandGroup&) = delete;
  CommandGroup& operator=(const CommandGroup&) = delete;

  const std::string& name() const { return name_; }
  const std::string& page_script() const { return page_script_; }

  virtual std::expected<void, std::string> initialize(Runtime&) { return {}; }

  const Command* find(std::string_view command) const {
    for (const Command& c : commands_)
      if (c.name == command) return &c;
    return nullptr;
  }
  const std::vector<Command>& commands() const { return commands_; }

  void add_command(Command command) { commands_.push_back(std::move(command)); }
  // A command answered on the main thread from a plain function.
  void add_main(std::string name, std::function<Answer(const Call&, Runtime&)> fn);
  // A command carried out on a worker from a plain function.
  void add_worker(std::string name, std::function<Answer(const Call&, Runtime&)> fn);

 private:
  std::string name_;
  std::string page_script_;
  std::vector<Command> commands_;
};

// The ordered list of groups. Adding a group first destroys every group of the
// same name, keeping the others' order, then appends the new one.
class GroupList {
 public:
  void add(std::unique_ptr<CommandGroup> group);
  CommandGroup* find(std::string_view name) const;
  std::vector<std::string> names() const;
  const std::vector<std::unique_ptr<CommandGroup>>& items() const { return groups_; }

 private:
  std::vector<std::unique_ptr<CommandGroup>> groups_;
};

// Builds a group under `name`; the shell's own name and "core" are reserved,
// and a group built under either is the fatal stop "valid plugin".
std::unique_ptr<CommandGroup> make_group(std::string name, std::string page_script = {});
void check_group_name(std::string_view name);

inline constexpr std::string_view kShellName = "shell";

}  // namespace shell
