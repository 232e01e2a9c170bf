/*
 * Tests start-up end to end: the settings the built context carries, version parsing, the group
 * list's ordering, the greet handler, and every path that ends the process with a fatal stop. Each
 * EXPECT_EXIT runs its statement in a child process, then matches the exit code (101, or SIGABRT
 * for allocation) and the full stderr against a pattern. The startup seams replace the context
 * builder, thread creation or application run, so each failure can be forced without a real
 * window.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <thread>

#include "groups/fs/fs_group.hpp"
#include "groups/http/http_group.hpp"
#include "groups/opener/opener_group.hpp"
#include "shell/app.hpp"
#include "shell/fatal.hpp"
#include "src/context/build_context.hpp"
#include "src/lib.hpp"

namespace {

using ::testing::ExitedWithCode;

TEST(Context, HoldsTheBuiltInSettings) {
  shell::AppContext ctx = app::build_context(app::page_assets());
  const shell::Config& c = ctx.config;
  EXPECT_EQ(c.productName, "Rivodazava - DidiRizazuru");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, app::kIdentifier);
  EXPECT_EQ(c.devUrl.scheme, "http");
  EXPECT_EQ(c.devUrl.host, "localhost");
  EXPECT_EQ(c.devUrl.port, 1420);
  EXPECT_EQ(c.devUrl.path, "/");
  EXPECT_EQ(c.frontendDist, "../dist");
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.devCsp);
  EXPECT_FALSE(c.withGlobalApi);
  EXPECT_FALSE(c.freezePrototype);
  EXPECT_FALSE(c.assetProtocolEnabled);
  EXPECT_TRUE(c.groupSettings.is_object() && c.groupSettings.empty());
  EXPECT_EQ(c.bundleIcons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));

  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Rivodazava - DidiRizazuru");
  EXPECT_EQ(w.width, 1080.0);
  EXPECT_EQ(w.height, 700.0);
  EXPECT_EQ(w.minWidth, 860.0);
  EXPECT_EQ(w.minHeight, 560.0);
  EXPECT_FALSE(w.maxWidth || w.maxHeight || w.x || w.y);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.alwaysOnTop || w.transparent);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.visible && w.focus && w.decorations && w.shadow && w.dragDropEnabled);
  EXPECT_FALSE(w.zoomHotkeysEnabled || w.incognito || w.useHttpsScheme || w.browserExtensionsEnabled);

  const shell::PackageInfo& p = ctx.package;
  EXPECT_EQ(p.name, "Rivodazava - DidiRizazuru");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.packageName, "brenn-didi-rizazuru");

  // A 32 by 32 RGBA icon takes 32 × 32 × 4 = 4096 bytes. Every fourth byte from index 3 is alpha,
  // and each must be 0xFF, so the icon is fully opaque.
  ASSERT_EQ(ctx.defaultWindowIcon.width, 32u);
  ASSERT_EQ(ctx.defaultWindowIcon.height, 32u);
  ASSERT_EQ(ctx.defaultWindowIcon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < 4096; i += 4) ASSERT_EQ(ctx.defaultWindowIcon.rgba[i], 0xFF) << i;

  ASSERT_TRUE(ctx.assets);
  EXPECT_EQ(ctx.assets->listing().size(), 4u);
  ASSERT_TRUE(ctx.authority);
  EXPECT_TRUE(ctx.authority->catalogue);
  // The flag stays false in a freshly built context.
  EXPECT_FALSE(ctx.authority->table.appCommandsChecked);
}

// The valid string splits into 1, 22 and 3, with "rc.1" as the pre-release after '-' and "build.5"
// as the build after '+'. The rejected strings cover the wrong number of parts, a leading zero,
// letters, an empty part, and an empty pre-release or build after its sign.
TEST(SemVer, ParsesAndRefuses) {
  auto v = shell::SemVer::parse("1.22.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", "1.2.3+", "1..3"})
    EXPECT_FALSE(shell::SemVer::parse(bad)) << bad;
}

// Adding "b" again removes the first "b" and appends the new one, so a, b, c becomes a, c, b. find
// returns the newer object, and an unknown name gives nullptr.
TEST(GroupList, AddingANameAgainKeepsOnlyTheLastCopyAtTheEnd) {
  shell::GroupList list;
  for (const char* name : {"a", "b", "c"}) list.add(std::make_unique<shell::CommandGroup>(name));
  auto second_b = std::make_unique<shell::CommandGroup>("b");
  const shell::CommandGroup* kept = second_b.get();
  list.add(std::move(second_b));
  EXPECT_EQ(list.names(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(list.find("b"), kept);
  EXPECT_EQ(list.find("d"), nullptr);
}

// Each reserved name ends the child with code 101 and a report containing "valid plugin".
TEST(FatalStop, AReservedGroupNameStopsWithValidPlugin) {
  for (const char* name : {"core", "shell"}) EXPECT_EXIT(shell::make_group(name), ExitedWithCode(101), "valid plugin");
}

// The dev URL cannot be parsed, so the context thread stops. Its report comes first, then the
// waiting thread's single line, and the pattern's final $ leaves room for nothing after them.
TEST(FatalStop, AContextBuildThatStopsGivesTwoReports) {
  app::StartupSeams seams;
  seams.build_context = [](shell::PageAssets assets) { return app::build_context(assets, {.devUrl = "::not a url"}); };
  // The context thread's own report (its full name, the position, the
  // message), then the one line of the waiting thread.
  EXPECT_EXIT(app::run_with(seams), ExitedWithCode(101),
              "thread 'create the generated app context' stopped at .*context\\.cpp:[0-9]+:[0-9]+:\n"
              "expected a value but the result held an error: relative URL without a base\n"
              "the generated application context failed to be created\n$");
  // These pin the lengths of the thread name and the failure line the reports use; the thread
  // name, "create the generated app context", is 32 characters.
  EXPECT_EQ(app::kContextThreadName.size(), 32u);
  EXPECT_EQ(app::kContextFailedLine.size(), 55u);
}

// Each case breaks one built-in text: the version "0.1" ends too soon, and "[main" leaves a
// character class open. Either way, the parser's message appears first, then the line saying the
// context was not created.
TEST(FatalStop, EachBuiltInParseStopsTheContextBuild) {
  struct Case {
    app::BuiltinTexts texts;
    const char* error;
  } cases[] = {{{.version = "0.1"}, "unexpected end of input"},
               {{.windowPattern = "[main"}, "unclosed character class"}};
  for (const Case& c : cases) {
    app::StartupSeams seams;
    // The texts are copied into the lambda so the builder keeps its own copy of the current case.
    seams.build_context = [texts = c.texts](shell::PageAssets a) { return app::build_context(a, texts); };
    EXPECT_EXIT(app::build_context_on_thread(seams, app::page_assets()), ExitedWithCode(101),
                std::string(c.error) + ".*\nthe generated application context failed to be created\n$");
  }
}

// Thread creation always fails with EAGAIN. The report comes from the thread named main, naming
// the 8 MiB stack and the system's text for EAGAIN.
TEST(FatalStop, AContextThreadThatCannotBeCreated) {
  app::StartupSeams seams;
  seams.create_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  EXPECT_EXIT(app::run_with(seams), ExitedWithCode(101),
              "thread 'main' stopped at .*\nunable to create thread with 8MiB stack: Resource temporarily "
              "unavailable\n$");
}

// The process default is lowered to 512 KiB. A context thread that relied on the default would
// then report less than 8 MiB, so passing shows it sets its own stack size.
TEST(FatalStop, TheContextThreadHasItsStack) {
  // A plain thread gets the process's default stack, which is often 8 MiB
  // itself; a smaller default shows that the context thread asks for its own.
  pthread_attr_t defaults, small;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 512 * 1024);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  app::StartupSeams seams;
  // Static so the lambda, which captures nothing, can write the size it measures.
  static std::size_t seen_stack = 0;
  seams.build_context = [](shell::PageAssets assets) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen_stack);
    pthread_attr_destroy(&attr);
    return app::build_context(assets);
  };
  app::build_context_on_thread(seams, app::page_assets());
  // The old default is restored before the check, so a failure cannot leave later tests with the
  // small stack.
  pthread_setattr_default_np(&defaults);
  pthread_attr_destroy(&defaults);
  EXPECT_GE(seen_stack, 8u * 1024 * 1024);
}

// A backend whose loop is ready at once and whose windows cannot be made.
class NoWindowBackend final : public shell::Backend {
 public:
  // The loop reports itself ready once and returns at once. Tasks posted to it run inline on the
  // calling thread, and every window creation fails.
  int run_loop(shell::App& app) override {
    app.on_loop_ready();
    return 0;
  }
  void post_to_main(std::function<void()> task) override { task(); }
  std::expected<void, std::string> create_window(shell::App&, const shell::WindowSettings&) override {
    return std::unexpected("the web view could not be created");
  }
  void quit(int) override {}
  std::shared_ptr<const shell::PlatformFolders> platform_folders() const override { return nullptr; }
  std::optional<shell::Json> window_state(const std::string&) const override { return std::nullopt; }
  void evaluate_script(const std::string&, const std::string&) override {}
};

// The thread is named "main" so the report says so. The backend's window error surfaces as "Failed
// to setup app" with code 101. If the build itself failed, the statement would end without
// exiting, and the test would fail.
TEST(FatalStop, WindowsThatCannotBeMadeFailTheSetUp) {
  EXPECT_EXIT(
      {
        shell::set_thread_name("main");
        auto built = shell::Builder::make_default().build(app::build_context(app::page_assets()));
        NoWindowBackend backend;
        if (built) (*built)->run(backend);
      },
      ExitedWithCode(101),
      "thread 'main' stopped at .*:[0-9]+:[0-9]+:\nFailed to setup app: the web view could not be "
      "created\n$");
}

// The argument must be an object with a string "name"; extra keys are ignored. An array counts as
// missing the key, raw bytes get their own message, and a number or null is a type error. The
// responder stores its answer at once, so the test can check it as soon as greet returns.
TEST(Greet, AnswersTheNameOrSaysWhichArgumentIsWrong) {
  const std::string invalid = "invalid args `name` for command `greet`: ";
  struct Case {
    const char* label;
    shell::Body body;
    std::string error;  // "" for the greeting
  } cases[] = {
      {"a name", shell::Json{{"name", "Ann"}, {"other", 1}}, ""},
      {"no name", shell::Json::object(), invalid + "command greet missing required key name"},
      {"not an object", shell::Json::array({"Ann"}), invalid + "command greet missing required key name"},
      {"raw bytes", shell::Bytes{'A', 'n', 'n'},
       invalid + "command greet expected a value for key name but the IPC call used a bytes payload"},
      {"a number", shell::Json{{"name", 5}}, invalid + "invalid type: number, expected a string"},
      {"null", shell::Json{{"name", nullptr}}, invalid + "invalid type: null, expected a string"},
  };
  for (Case& c : cases) {
    std::optional<shell::Answer> answer;
    shell::Invocation inv{{"greet", std::move(c.body), {}, {}},
                          shell::Responder([&](shell::Answer a) { answer = std::move(a); }),
                          nullptr,
                          {}};
    EXPECT_TRUE(app::greet(inv)) << c.label;
    ASSERT_TRUE(answer) << c.label;
    if (c.error.empty()) {
      ASSERT_TRUE(*answer) << c.label;
      EXPECT_EQ(shell::Json::parse(answer->value().data), "Hello, Ann! This greeting was sent from the native side.");
    } else {
      ASSERT_FALSE(*answer) << c.label;
      EXPECT_EQ(answer->error(), c.error) << c.label;
    }
  }
  // Any other name, Greet included, is left to the shell.
  shell::Invocation other{{"Greet", shell::Json::object(), {}, {}}, shell::Responder(), nullptr, {}};
  // greet claims only the exact name "greet"; the match is case-sensitive, and returning false
  // hands the call back.
  EXPECT_FALSE(app::greet(other));
}

// 16 bytes, zero-filled, is enough for a thread name on this platform: 15 characters and the
// terminator.
std::string os_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(FatalStop, TheMainThreadKeepsTheProgramsNameAndTheReportCallsItMain) {
  // The main thread's name is the process's own, the one ps and pgrep show;
  // any other thread takes the first 15 bytes of its name.
  EXPECT_EXIT(
      {
        const std::string program = os_thread_name();
        shell::set_thread_name("main");
        const std::string worker_name = "a worker with a long name";
        std::string worker;
        std::thread([&] {
          // A 25-character name is cut to its first 15 bytes at the operating-system level.
          shell::set_thread_name(worker_name);
          worker = os_thread_name();
        }).join();
        if (os_thread_name() != program || worker != worker_name.substr(0, 15))
          fmt::print(stderr, "the process is called '{}', the worker '{}'\n", os_thread_name(), worker);
        shell::fatal_stop("stopped on purpose");
      },
      ExitedWithCode(101), "^thread 'main' stopped at .*:[0-9]+:[0-9]+:\nstopped on purpose\n$");
}

// The request is 2^62 = 4611686018427387904 bytes, far beyond what can be allocated. The
// allocation failure report must give that exact size, and the process ends by SIGABRT rather than
// exit code 101.
TEST(FatalStop, AFailedAllocationNamesItsSizeAndAborts) {
  EXPECT_EXIT(
      {
        volatile std::size_t huge = std::size_t{1} << 62;
        auto* p = new char[huge];
        p[0] = 1;
      },
      ::testing::KilledBySignal(SIGABRT), "memory allocation of 4611686018427387904 bytes failed");
}

}  // namespace
