#include "lib.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <optional>

#include "context/build_context.hpp"
#include "groups/fs/fs_group.hpp"
#include "groups/http/http_group.hpp"
#include "groups/opener/opener_group.hpp"
#include "shell/args.hpp"
#include "shell/fatal.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace app {
namespace {

struct ContextTask {
  const StartupSeams* seams;
  shell::PageAssets assets;
  std::optional<shell::AppContext> result;
};

void* context_thread_main(void* data) {
  auto* task = static_cast<ContextTask*>(data);
  shell::set_thread_name(kContextThreadName);
  shell::unwind_fatal_stops_on_this_thread();
  try {
    task->result = task->seams->build_context(task->assets);
  } catch (const shell::FatalUnwind&) {
    // The report is written; the waiting thread ends the process.
  }
  return nullptr;
}

}  // namespace

shell::AppContext build_context_on_thread(const StartupSeams& seams, shell::PageAssets assets) {
  ContextTask task{&seams, assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int err = seams.create_thread(&thread, &attr, &context_thread_main, &task);
  pthread_attr_destroy(&attr);
  if (err != 0) shell::fatal_stop(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  pthread_join(thread, nullptr);
  if (!task.result) {
    ::write(STDERR_FILENO, kContextFailedLine.data(), kContextFailedLine.size());
    std::_Exit(shell::kFatalExitStatus);
  }
  return std::move(*task.result);
}

void run() { run_with({}); }

void run_with(StartupSeams seams) {
  // Blocks of a replay's size (its read, its request, their answers) are
  // mapped and given back whole when freed. Left to itself, glibc raises its
  // threshold to the largest such block freed so far, and every thread's
  // arena then keeps up to twice that free at its top, which not even
  // malloc_trim gives back: the host grew with each new largest replay.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  shell::set_thread_name("main");
  if (!seams.build_context) seams.build_context = [](shell::PageAssets assets) { return build_context(assets); };

  shell::Builder builder = shell::Builder::make_default();
  builder.groups().add(groups::make_opener_group());
  builder.groups().add(groups::make_fs_group());
  builder.groups().add(groups::make_http_group());
  builder.set_command_handler(&greet);
  // The groups' set-up needs the folders (the cookie store's among them).
  builder.set_platform_folders(shell::gtk::make_platform_folders());

  shell::PageAssets assets = page_assets();
  shell::AppContext context = build_context_on_thread(seams, assets);

  std::string identifier = context.config.identifier;
  auto app = std::move(builder).build(std::move(context));
  if (!app) shell::fatal_stop(fmt::format("error while running the application: {}", app.error()));
  if (seams.run_app) std::exit(seams.run_app(**app));

  auto backend =
      shell::gtk::make_backend({shell::gtk::user_data_dir() / identifier / "webview", std::string(kPackageName)});
  int status = (*app)->run(*backend);
  std::exit(status);
}

bool greet(shell::Invocation& inv) {
  if (inv.call.name != "greet") return false;
  auto name = shell::Args(inv.call, "greet").text("name");
  if (!name) {
    inv.respond(shell::fail(name.error()));
    return true;
  }
  inv.respond(shell::Reply::json(fmt::format("Hello, {}! This greeting was sent from the native side.", *name)));
  return true;
}

}  // namespace app
