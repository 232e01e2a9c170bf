#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/command.hpp"
#include "shell/glob.hpp"

namespace shell {

struct PermissionCatalogue;

// Scope entries: JSON objects with one field, `path` or `url`.
struct ScopeEntryLists {
  std::vector<Json> allowEntries;
  std::vector<Json> denyEntries;
};

struct ExecutionContext {
  bool remote = false;
  std::string urlPattern;  // for remote entries
};

struct AllowedCommand {
  std::vector<Glob> windowPatterns;
  std::vector<Glob> webviewPatterns;
  ExecutionContext executionContext;
  std::optional<std::uint64_t> scopeNumber;
};

struct ResolvedPermissionTable {
  std::map<std::string, std::vector<AllowedCommand>> allowedCommands;
  std::map<std::string, std::vector<AllowedCommand>> deniedCommands;
  std::map<std::uint64_t, ScopeEntryLists> commandScopes;
  std::map<std::string, ScopeEntryLists> globalScopes;
  bool appCommandsChecked = false;
};

// The shell's permission authority: the catalogue (never read while the
// program runs) and the resolved table that decides every command.
struct PermissionAuthority {
  std::shared_ptr<const PermissionCatalogue> catalogue;
  ResolvedPermissionTable table;
};

}  // namespace shell
