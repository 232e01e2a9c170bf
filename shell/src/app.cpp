/*
 * Runs the shell's application: each page call is checked against the resolved permission table,
 * then run on the main thread, on a worker whose answer is posted back to the main loop, or by the
 * app's own handler. run() makes the backend both window host and main loop for its duration, and
 * on its end refuses unanswered worker calls and closes every window's resource table. Builder
 * adds the core groups, makes this run's invoke key and initializes each group against the new
 * App.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <fmt/format.h>

#include "shell/fatal.hpp"
#include "shell/ipc.hpp"
#include "shell/permission_check.hpp"

namespace shell {
namespace {

// hardware_concurrency may report 0 when unknown; the clamp turns that into 2 and a 16-thread
// machine into 8.
std::size_t worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 2, 8);
}

// A page-supplied text made safe for one line of the log.
std::string printable(std::string_view text) {
  std::string out;
  // Only the first 200 bytes are kept, and each control byte below 0x20 or DEL becomes '?', so a
  // page cannot start or forge log lines; bytes from 0x80 up pass unchanged.
  for (char c : text.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (text.size() > 200) out += "...";
  return out;
}

}  // namespace

App::App(AppContext context, GroupList groups, CommandHandler handler, std::string invoke_key,
         std::shared_ptr<const PlatformFolders> folders)
    : context_(std::move(context)),
      groups_(std::move(groups)),
      handler_(std::move(handler)),
      invoke_key_(std::move(invoke_key)),
      folders_(std::move(folders)),
      workers_(worker_count()) {}

App::~App() { close_page_resources(); }

void App::post_to_main(std::function<void()> task) {
  std::lock_guard lock(loop_mutex_);
  // Without a loop the task is dropped here, on the caller's thread.
  if (loop_) loop_->post_to_main(std::move(task));
}

void App::post_to_worker(std::function<void()> task) { workers_.post(std::move(task)); }

std::optional<std::filesystem::path> App::base_dir(BaseDir dir) const {
  return resolve_base_dir(folders_.get(), context_.config.identifier, dir);
}

std::optional<Json> App::window_state(const std::string& window_label) const {
  if (!backend_) return std::nullopt;
  return backend_->window_state(window_label);
}

void App::evaluate_script(const std::string& window_label, const std::string& script) {
  if (backend_) backend_->evaluate_script(window_label, script);
}

bool App::accepts_key(std::string_view given, std::string_view name) const {
  // An empty invoke key refuses every call, even one carrying an empty key.
  if (!invoke_key_.empty() && ipc::keys_equal(invoke_key_, given)) return true;
  std::fprintf(stderr, "shell: dropped a call to `%s`: it did not carry this run's invoke key\n",
               printable(name).c_str());
  return false;
}

std::string App::page_scripts() const {
  // The bridge comes first, so every group's script can already call it.
  std::string out = ipc::bridge_script(invoke_key_);
  out += "\n";
  for (const auto& g : groups_.items()) {
    if (g->page_script().empty()) continue;
    out += g->page_script();
    out += "\n";
  }
  return out;
}

std::string App::relay_script() const { return ipc::relay_script(invoke_key_); }

std::expected<Admission, std::string> App::admit(const Call& call) const {
  std::string_view name = call.name;
  // Without an authority there is no table to allow anything.
  static const ResolvedPermissionTable kEmptyTable;
  // With no authority an empty table is checked instead, so a call passes only if check_command
  // grants it from no entries.
  const ResolvedPermissionTable& table = context_.authority ? context_.authority->table : kEmptyTable;
  auto grant = check_command(table, call);
  if (!grant) return std::unexpected(grant.error());
  Admission admission;
  // Names without the plugin prefix leave command unset, which start() reads as a call for the
  // app's own handler.
  if (!name.starts_with("plugin:")) {
    admission.command_name = std::string(name);
    return admission;
  }
  // Skips the seven bytes of "plugin:": "plugin:fs|read_file" gives group "fs" and command
  // "read_file"; with no '|' the whole rest is the group and the command name is empty.
  std::string_view rest = name.substr(7);
  std::size_t bar = rest.find('|');
  std::string_view group_name = rest.substr(0, bar);
  std::string_view command_name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  CommandGroup* group = groups_.find(group_name);
  if (!group) return std::unexpected(fmt::format("plugin {} not found", group_name));
  const Command* command = group->find(command_name);
  if (!command) return std::unexpected(fmt::format("Command {} not found", command_name));
  admission.command = command;
  admission.command_name = command->name;
  admission.scopes = granted_scopes(table, *grant, group_name);
  return admission;
}

void App::start(Call call, const Admission& admission, Responder respond) {
  auto& resources = page_resources(call.origin.window_label);
  Invocation inv{std::move(call), std::move(respond), this, admission.scopes, resources};
  const Command* command = admission.command;
  ipc::BodyForm form;
  if (command) form = {command->raw_json, command->raw_bytes_at};
  // The body is parsed before a route is chosen, so a malformed body is refused alike for handler,
  // main-thread and worker commands.
  if (auto parsed = ipc::parse_json_body(inv.call, admission.command_name, form); !parsed) {
    inv.respond(fail(parsed.error()));
    return;
  }
  if (!command) {
    if (!handler_(inv)) inv.respond(fail(fmt::format("Command {} not found", inv.call.name)));
    return;
  }
  if (command->runs_on == RunsOn::Main) {
    command->run(inv);
    return;
  }
  // The web view's responder stays here; the worker gets one that hands its
  // answer (or, dropped, its refusal) to the main loop, and holds nothing a
  // worker thread may not destroy.
  std::uint64_t id = next_pending_++;
  pending_.emplace(id, std::move(inv.respond));
  inv.respond = Responder([this, id](Answer answer) {
    post_to_main([this, id, answer = std::move(answer)]() mutable { finish_pending(id, std::move(answer)); });
  });
  // Held by shared_ptr so the posted lambda stays copyable, as std::function requires.
  auto task = std::make_shared<Invocation>(std::move(inv));
  post_to_worker([command, task] { command->run(*task); });
}

void App::finish_pending(std::uint64_t id, Answer answer) {
  auto it = pending_.find(id);
  // An id already answered, or dropped when run() ended, finds nothing and the late answer goes
  // unused.
  if (it == pending_.end()) return;
  Responder respond = std::move(it->second);
  pending_.erase(it);
  respond(std::move(answer));
}

void App::dispatch(Call call, Responder respond) {
  auto admission = admit(call);
  if (!admission) {
    respond(fail(admission.error()));
    return;
  }
  start(std::move(call), *admission, std::move(respond));
}

int App::run(Backend& backend) {
  main_thread_ = std::this_thread::get_id();
  backend_ = &backend;
  // Folders given to the builder win; otherwise the backend's are set before the loop starts.
  if (!folders_) folders_ = backend.platform_folders();
  {
    std::lock_guard lock(loop_mutex_);
    loop_ = &backend;
  }
  int status = backend.run_loop(*this);
  {
    std::lock_guard lock(loop_mutex_);
    loop_ = nullptr;
  }
  // Answers still to come from the workers have no loop to reach: their
  // calls are refused now, on this thread, and the late answers dropped.
  std::map<std::uint64_t, Responder> unanswered = std::move(pending_);
  // A moved-from map is valid but unspecified, so it is cleared to leave pending_ certainly empty.
  pending_.clear();
  unanswered.clear();
  close_page_resources();
  backend_ = nullptr;
  return status;
}

void App::on_loop_ready() {
  for (const WindowSettings& w : context_.config.windows) {
    if (!w.create) continue;
    if (auto made = backend_->create_window(*this, w); !made) setup_failed(made.error());
  }
}

void App::setup_failed(std::string_view error) { fatal_stop(fmt::format("Failed to setup app: {}", error)); }

void App::on_window_closed() {
  // Objects held for the page go with its window.
  close_page_resources();
}

const std::shared_ptr<ResourceTable>& App::page_resources(const std::string& window_label) {
  // operator[] adds an empty slot for a new label, which is then filled, so a label keeps one
  // table until its page loads again.
  auto& table = page_resources_[window_label];
  if (!table) table = std::make_shared<ResourceTable>();
  return table;
}

void App::on_page_load(const std::string& window_label) {
  auto it = page_resources_.find(window_label);
  if (it == page_resources_.end()) return;
  // Calls of the page that is gone may still hold the table: closed, it
  // holds nothing and takes nothing.
  std::shared_ptr<ResourceTable> gone = std::move(it->second);
  page_resources_.erase(it);
  gone->close();
}

void App::close_page_resources() {
  // std::exchange empties the member first, so the tables are closed from a local map no new
  // lookup reaches.
  for (auto& [label, table] : std::exchange(page_resources_, {})) table->close();
}

Builder Builder::make_default() { return Builder{}; }

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) && {
  // Core groups join those already in the builder; a key failure returns before any App exists.
  for (auto& core : make_core_groups()) groups_.add(std::move(core));
  auto key = ipc::make_invoke_key();
  if (!key) return std::unexpected(key.error());
  auto app = std::make_unique<App>(std::move(context), std::move(groups_), std::move(handler_), std::move(*key),
                                   std::move(folders_));
  for (const auto& g : app->groups().items())
    if (auto ok = g->initialize(*app); !ok)
      return std::unexpected(fmt::format("failed to initialize the {} group: {}", g->name(), ok.error()));
  return app;
}

}  // namespace shell
