#include "groups/fs/fs_group.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

#include "file_system.hpp"
#include "shell/args.hpp"
#include "shell/atomic_write.hpp"
#include "shell/app_context.hpp"
#include "shell/errors.hpp"
#include "shell/ipc.hpp"
#include "shell/paths.hpp"
#include "shell/permission_check.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"

namespace app::groups {
namespace {

using shell::Answer;
using shell::Args;
using shell::Invocation;
using shell::Json;
using shell::Reply;
using shell::fail;

// The text of a path argument: a full path, a path below `baseDir`, or a
// file URL given as a text.
std::expected<std::string, std::string> path_text(const Args& args, std::string_view key, std::string text) {
  if (shell::starts_with_ascii_nocase(text, "file:")) {
    auto url = shell::Url::parse(text);
    if (!url || (!url->host.empty() && url->host != "localhost") || !url->query.empty() || !url->fragment.empty())
      return std::unexpected(args.invalid(key, fmt::format("`{}` is not a local file URL", text)));
    auto decoded = shell::ipc::percent_decode(url->path);
    if (!decoded) return std::unexpected(args.invalid(key, decoded.error()));
    text = std::move(*decoded);
    // A URL's path on a drive is "/C:/...", and the drive starts the path.
    if (shell::paths::kNative == shell::paths::Style::windows && text.size() >= 3 && text[0] == '/' && text[2] == ':')
      text.erase(0, 1);
  }
  // The system stops at a NUL byte: the path it would act on is not the
  // path that was checked.
  if (text.find('\0') != std::string::npos) return std::unexpected(args.invalid(key, "the path holds a NUL byte"));
  return text;
}

// The full, normalised path of a command's path argument, checked against
// the call's scopes. The command then works on exactly this path.
std::expected<std::string, std::string> scoped_path(const Invocation& inv, const Args& args, std::string given,
                                                    const Json* options) {
  auto text = path_text(args, "path", std::move(given));
  if (!text) return std::unexpected(text.error());
  std::string full;
  const Json* base = nullptr;
  if (options) {
    auto it = options->find("baseDir");
    if (it != options->end() && !it->is_null()) base = &*it;
  }
  if (base) {
    if (!base->is_number_integer()) return std::unexpected(args.wrong_type("options", *base, "a base folder number"));
    auto dir = shell::base_dir_from_number(base->get<std::int64_t>());
    auto folder = dir ? inv.runtime->base_dir(*dir) : std::nullopt;
    if (!folder) return std::unexpected("unknown path");
    full = shell::paths::join({shell::paths::text_of(*folder), *text});
  } else if (!shell::paths::is_absolute(*text)) {
    return std::unexpected(shell::forbidden_path(*text));
  } else {
    full = *text;
  }
  full = shell::paths::normalize(full);

  shell::Runtime* rt = inv.runtime;
  auto scope = shell::PathScope::from(inv.scopes, [rt](shell::BaseDir d) { return rt->base_dir(d); });
  if (!scope.allows(full)) return std::unexpected(shell::forbidden_path(full));
  return full;
}

// The path argument and options object of the JSON-argument commands.
struct PathArgs {
  std::string path;
  const Json* options = nullptr;
};

std::expected<PathArgs, std::string> path_args(const Invocation& inv, const Args& args) {
  auto given = args.text("path");
  if (!given) return std::unexpected(given.error());
  auto options = args.optional_object("options");
  if (!options) return std::unexpected(options.error());
  auto path = scoped_path(inv, args, std::move(*given), *options);
  if (!path) return std::unexpected(path.error());
  return PathArgs{std::move(*path), *options};
}

using Body = std::function<Answer(Invocation&, const Args&)>;

void add(shell::CommandGroup& group, const char* name, shell::RunsOn runs_on, Body body) {
  group.add_command({name, runs_on, [name, body = std::move(body)](Invocation& inv) {
                       Args args(inv.call, name);
                       inv.respond(body(inv, args));
                     }});
}

Answer write_text_file(Invocation& inv, const Args& args) {
  const auto* body = std::get_if<shell::Bytes>(&inv.call.body);
  if (!body) return fail("unexpected invoke body");
  const std::string* header = inv.call.header("path");
  if (!header) return fail("missing file path");
  auto decoded = shell::ipc::percent_decode(*header);
  if (!decoded) return fail(args.invalid("path", decoded.error()));
  if (!shell::ipc::is_valid_utf8(*decoded)) return fail("path is not a valid UTF-8");

  Json options;
  if (const std::string* raw = inv.call.header("options")) {
    if (shell::ipc::too_deep(*raw)) return fail(args.invalid("options", shell::ipc::too_deep_reason()));
    options = Json::parse(*raw, nullptr, false);
    if (options.is_discarded() || !(options.is_object() || options.is_null()))
      return fail(args.invalid("options", "the options header is not a JSON object"));
  }
  const Json* opts = options.is_object() ? &options : nullptr;
  auto append = shell::optional_bool(args, "options", opts, "append");
  if (!append) return fail(append.error());
  // The file is always replaced whole; appending would silently drop the old contents.
  if (append->value_or(false)) return fail(args.invalid("options", "appending is not supported"));

  auto path = scoped_path(inv, args, std::move(*decoded), opts);
  if (!path) return fail(path.error());
  auto written = shell::write_whole_file(*path, *body);
  if (!written) {
    std::string reason = fs_system::write_error_text(written.error().error);
    return fail(written.error().opening
                    ? fs_system::open_error(*path, reason)
                    : fmt::format("failed to write bytes to file at path: {} with error: {}", *path, reason));
  }
  return Reply::null();
}

}  // namespace

std::unique_ptr<shell::CommandGroup> make_fs_group() {
  auto group = shell::make_group("fs");
  using shell::RunsOn;

  add(*group, "exists", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    return Reply::json(fs_system::exists(p->path));
  });
  add(*group, "read_dir", RunsOn::Worker, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    auto listing = fs_system::read_dir(p->path);
    if (!listing) return fail(listing.error());
    return Reply{Reply::Kind::Json, std::move(*listing)};
  });
  add(*group, "stat", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    auto info = fs_system::stat_path(p->path);
    if (!info) return fail(info.error());
    return Reply::json(*info);
  });
  add(*group, "open", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    // Only reading is offered; a caller asking for more is told so rather
    // than handed a file it cannot write.
    for (const char* flag : {"write", "append", "truncate", "create", "createNew"}) {
      auto set = shell::optional_bool(args, "options", p->options, flag);
      if (!set) return fail(set.error());
      if (set->value_or(false))
        return fail(args.invalid("options", fmt::format("`{}` is not supported: files open for reading only", flag)));
    }
    auto file = fs_system::open_shared(p->path);
    if (!file) return fail(file.error());
    // The table owns the file from here; closing its id closes it.
    return Reply::json(inv.runtime->resources().add(std::move(*file)));
  });
  for (const char* name : {"read_file", "read_text_file"}) {
    add(*group, name, RunsOn::Worker, [](Invocation& inv, const Args& args) -> Answer {
      auto p = path_args(inv, args);
      if (!p) return fail(p.error());
      auto bytes = fs_system::read_whole(p->path);
      if (!bytes) return fail(bytes.error());
      return Reply::bytes(*bytes);
    });
  }
  add(*group, "mkdir", RunsOn::Main, [](Invocation& inv, const Args& args) -> Answer {
    auto p = path_args(inv, args);
    if (!p) return fail(p.error());
    auto recursive = shell::optional_bool(args, "options", p->options, "recursive");
    if (!recursive) return fail(recursive.error());
    auto made = fs_system::make_dir(p->path, recursive->value_or(false));
    if (!made) return fail(made.error());
    return Reply::null();
  });
  add(*group, "write_text_file", RunsOn::Worker, write_text_file);
  return group;
}

}  // namespace app::groups
