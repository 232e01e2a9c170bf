#include "shell/app.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "shell/fatal.hpp"

namespace shell {
namespace {

std::size_t worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 2, 8);
}

}  // namespace

App::App(AppContext context, GroupList groups, CommandHandler handler)
    : context_(std::move(context)),
      groups_(std::move(groups)),
      handler_(std::move(handler)),
      workers_(worker_count()) {}

App::~App() { resources_.clear(); }

void App::post_to_main(std::function<void()> task) {
  if (backend_) backend_->post_to_main(std::move(task));
}

void App::post_to_worker(std::function<void()> task) { workers_.post(std::move(task)); }

std::string App::page_scripts() const {
  std::string out;
  for (const auto& g : groups_.items()) {
    if (g->page_script().empty()) continue;
    out += g->page_script();
    out += "\n";
  }
  return out;
}

void App::dispatch(Call call, Responder respond) {
  Invocation inv{std::move(call), std::move(respond), this, {}};
  std::string_view name = inv.call.name;

  if (!name.starts_with("plugin:")) {
    if (!handler_(inv)) inv.respond(fail(fmt::format("Command {} not found", name)));
    return;
  }
  std::string_view rest = name.substr(7);
  std::size_t bar = rest.find('|');
  std::string_view group_name = rest.substr(0, bar);
  std::string_view command_name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);

  CommandGroup* group = groups_.find(group_name);
  if (!group) {
    inv.respond(fail(fmt::format("plugin {} not found", group_name)));
    return;
  }
  const Command* command = group->find(command_name);
  if (!command) {
    inv.respond(fail(fmt::format("Command {} not found", command_name)));
    return;
  }
  if (command->runs_on == RunsOn::Main) {
    command->run(inv);
    return;
  }
  // A worker's answer is handed back to the main loop, which finishes the
  // web view's request.
  auto shared = std::make_shared<Responder>(std::move(inv.respond));
  inv.respond = Responder([this, shared](Answer answer) {
    post_to_main([shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
  });
  auto task = std::make_shared<Invocation>(std::move(inv));
  post_to_worker([command, task] { command->run(*task); });
}

int App::run(Backend& backend) {
  main_thread_ = std::this_thread::get_id();
  backend_ = &backend;
  int status = backend.run_loop(*this);
  resources_.clear();
  backend_ = nullptr;
  return status;
}

void App::on_loop_ready() {
  for (const WindowSettings& w : context_.config.windows) {
    if (!w.create) continue;
    if (auto made = backend_->create_window(*this, w); !made)
      fatal_stop(fmt::format("Failed to setup app: {}", made.error()));
  }
}

void App::on_window_closed() {
  // Objects held for the page go with its window.
  resources_.clear();
}

Builder Builder::make_default() { return Builder{}; }

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) && {
  for (auto& core : make_core_groups()) groups_.add(std::move(core));
  auto app = std::make_unique<App>(std::move(context), std::move(groups_), std::move(handler_));
  for (const auto& g : app->groups().items())
    if (auto ok = g->initialize(*app); !ok)
      return std::unexpected(fmt::format("failed to initialize the {} group: {}", g->name(), ok.error()));
  return app;
}

}  // namespace shell
