/*
 * Builds command groups and the list that holds them. add_main and add_worker wrap a plain
 * function into a command that runs on the main thread or on a worker and passes its Answer to the
 * invocation's respond. GroupList::add replaces any group with the same name. make_group refuses
 * reserved names before a group is built.
 */
#include "shell/group.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "shell/fatal.hpp"
#include "shell/runtime.hpp"

namespace shell {

void CommandGroup::add_main(std::string name, std::function<Answer(const Call&, Runtime&)> fn) {
  add_command({std::move(name), RunsOn::Main,
               [fn = std::move(fn)](Invocation& inv) { inv.respond(fn(inv.call, *inv.runtime)); }});
}

void CommandGroup::add_worker(std::string name, std::function<Answer(const Call&, Runtime&)> fn) {
  add_command({std::move(name), RunsOn::Worker,
               [fn = std::move(fn)](Invocation& inv) { inv.respond(fn(inv.call, *inv.runtime)); }});
}

void GroupList::add(std::unique_ptr<CommandGroup> group) {
  // Any group of the same name is dropped before appending, so the newer group wins and find
  // returns only it.
  std::erase_if(groups_, [&](const auto& g) { return g->name() == group->name(); });
  groups_.push_back(std::move(group));
}

CommandGroup* GroupList::find(std::string_view name) const {
  for (const auto& g : groups_)
    if (g->name() == name) return g.get();
  return nullptr;
}

std::vector<std::string> GroupList::names() const {
  std::vector<std::string> out;
  for (const auto& g : groups_) out.push_back(g->name());
  return out;
}

void check_group_name(std::string_view name) {
  // The shell's own name and "core" are reserved; fatal_stop writes a report and then exits or
  // unwinds, so a clash never returns here.
  if (name == kShellName || name == "core")
    fatal_stop(fmt::format("valid plugin: the group name \"{}\" is reserved", name));
}

std::unique_ptr<CommandGroup> make_group(std::string name, std::string page_script) {
  check_group_name(name);
  return std::make_unique<CommandGroup>(std::move(name), std::move(page_script));
}

}  // namespace shell
