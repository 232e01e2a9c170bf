/*
 * Tests the fs command group through a harness that dispatches page commands by name and reports
 * their answers or error text. The fixture fills the harness's replay folder and app local data
 * folder, the two fs scopes, with small files. Each test then calls commands as the page would and
 * checks the JSON answer or the exact error. The cases cover path normalising and scope checks,
 * symlinks leading out of the scopes, a folder swapped concurrently for an outside link, FIFOs and
 * oversized files, files held for writing by another process, and whole-file replacement through
 * write_text_file and shell::write_whole_file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <optional>

#include "shell/atomic_write.hpp"
#include "shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using test_support::Harness;
using test_support::json_of;

// Creates any missing parent folders first, so a test can put a file at any depth. Binary mode
// keeps bytes such as NUL and 0xff exactly as given.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the whole file byte for byte. A missing file gives an empty string, because the stream
// fails at once.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh Harness. Its replay folder holds a.replay (4 bytes), b.replay (2 bytes)
// and the folder old. Its app local data folder holds sync-ledger.json, and its local data folder
// holds elsewhere.txt, which lies outside both scopes.
class FsGroup : public testing::Test {
 protected:
  void SetUp() override {
    write(h.replays() / "a.replay", "AAAA");
    write(h.replays() / "b.replay", "BB");
    fs::create_directories(h.replays() / "old");
    write(h.app_local_data() / "sync-ledger.json", "{\"version\":1}");
    write(h.local_data() / "elsewhere.txt", "no");
  }
  // Full path of a name inside the replay folder, given as a string in the form the commands
  // accept.
  std::string rp(std::string_view name) const { return (h.replays() / name).string(); }
  // Calls `plugin:fs|<name>` and keeps only the error text, for cases that are expected to fail.
  std::string error(const std::string& name, Json args) { return h.error_of(h.call("plugin:fs|" + name, args)); }

  Harness h;
};

TEST_F(FsGroup, PathsAreNormalisedThenCheckedAgainstTheScopes) {
  std::string demos = h.replays().string();
  std::string data = h.local_data().string();
  // A case with an empty `error` must succeed with `value`; any other case must fail with exactly
  // `error`. A missing path inside a scope answers false rather than failing. A climb is reported
  // by its normalised path. A sibling named like the replay folder plus "x" is refused, so the
  // scope match works on whole path parts, not on a text prefix.
  struct Case {
    const char* label;
    Json args;
    Json value;         // the answer when it succeeds
    std::string error;  // otherwise
  } cases[] = {
      {"a replay folder that is missing", {{"path", data + "/Brenn/Saved/Demos/nope"}}, false, ""},
      {"a replay", {{"path", rp("a.replay")}}, true, ""},
      {"the replay folder itself", {{"path", demos}}, true, ""},
      {"doubled separators and a dot part", {{"path", data + "//Brenn/./Saved//Demos/a.replay"}}, true, ""},
      {"a trailing separator", {{"path", demos + "/"}}, true, ""},
      {"a file URL", {{"path", "file://" + rp("a.replay")}}, true, ""},
      {"a file URL with an encoded name", {{"path", "file://" + demos + "/a%2Ereplay"}}, true, ""},
      {"the ledger below baseDir 15", {{"path", "sync-ledger.json"}, {"options", {{"baseDir", 15}}}}, true, ""},
      {"a file outside both folders",
       {{"path", data + "/elsewhere.txt"}},
       nullptr,
       "forbidden path: " + data + "/elsewhere.txt"},
      {"a climb out of the replay folder",
       {{"path", demos + "/../../../elsewhere.txt"}},
       nullptr,
       "forbidden path: " + data + "/elsewhere.txt"},
      {"a climb out of baseDir",
       {{"path", "../elsewhere.txt"}, {"options", {{"baseDir", 15}}}},
       nullptr,
       "forbidden path: " + data + "/elsewhere.txt"},
      {"a folder that only starts like the scope",
       {{"path", demos + "x/a.replay"}},
       nullptr,
       "forbidden path: " + demos + "x/a.replay"},
      {"a file URL outside", {{"path", "file:///etc/passwd"}}, nullptr, "forbidden path: /etc/passwd"},
      {"a relative path without baseDir", {{"path", "a.replay"}}, nullptr, "forbidden path: a.replay"},
      {"a base folder the platform lacks", {{"path", "x"}, {"options", {{"baseDir", 99}}}}, nullptr, "unknown path"},
      {"a NUL byte",
       {{"path", rp("a.replay") + std::string(1, '\0') + "x"}},
       nullptr,
       "invalid args `path` for command `exists`: the path holds a NUL byte"},
      {"a file URL of another host",
       {{"path", "file://example.com/x"}},
       nullptr,
       "invalid args `path` for command `exists`: `file://example.com/x` is not a local file URL"},
      {"no path", Json::object(), nullptr,
       "invalid args `path` for command `exists`: command exists missing required key path"},
      {"a path of the wrong type",
       {{"path", 5}},
       nullptr,
       "invalid args `path` for command `exists`: invalid type: number, expected a string"},
  };
  // ASSERT_TRUE inside the loop ends the whole test at the first success case that fails, while
  // the error cases use EXPECT so that every mismatch is reported.
  for (const Case& c : cases) {
    auto answer = h.call("plugin:fs|exists", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.label << ": " << h.error_of(answer);
      EXPECT_EQ(json_of(answer), c.value) << c.label;
    } else {
      EXPECT_EQ(h.error_of(answer), c.error) << c.label;
    }
  }
}

TEST_F(FsGroup, ReadDirListsEntriesWithTheirKinds) {
  // The link to a.replay must be listed as a symlink, not as the file it leads to.
  fs::create_symlink(h.replays() / "a.replay", h.replays() / "link");
  // A name that is not text is left out, not turned into another name.
  write(h.replays() / "\xff\xfe.replay", "x");
  // Names the answer's text must escape.
  write(h.replays() / "q\"u\\o\t\xc3\xa9.replay", "x");
  auto answer = h.call("plugin:fs|read_dir", Json{{"path", h.replays().string()}});
  ASSERT_TRUE(answer) << h.error_of(answer);
  std::map<std::string, Json> byName;
  for (const Json& e : json_of(answer)) byName[e["name"]] = e;
  // Five entries are expected: a.replay, b.replay, old, link and the escaped name. Six would mean
  // the name that is not UTF-8 had been included.
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["q\"u\\o\t\xc3\xa9.replay"]["isFile"], true);
  EXPECT_EQ(byName["old"], (Json{{"name", "old"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
  EXPECT_EQ(byName["a.replay"]["isFile"], true);
  EXPECT_EQ(byName["link"], (Json{{"name", "link"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}));
  // The replacement-character spelling of the bad name must be absent too, so the name was not
  // converted lossily into another one.
  EXPECT_FALSE(byName.contains("\xef\xbf\xbd\xef\xbf\xbd.replay"));

  // Errors carry the path and the system's error text: ENOENT for a missing folder and ENOTDIR for
  // a regular file.
  EXPECT_EQ(error("read_dir", {{"path", rp("gone")}}),
            "failed to read directory at path: " + rp("gone") + " with error: No such file or directory");
  EXPECT_EQ(error("read_dir", {{"path", rp("a.replay")}}),
            "failed to read directory at path: " + rp("a.replay") + " with error: Not a directory");
}

TEST_F(FsGroup, StatAnswersMillisecondsAndSizes) {
  // Setting the time five hours back keeps mtime well apart from the present, so a value taken
  // from the current time would not match.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(h.replays() / "a.replay", when);
  auto answer = h.call("plugin:fs|stat", Json{{"path", rp("a.replay")}});
  ASSERT_TRUE(answer) << h.error_of(answer);
  Json info = json_of(answer);
  EXPECT_EQ(info["isFile"], true);
  EXPECT_EQ(info["isDirectory"], false);
  EXPECT_EQ(info["size"], 4);
  EXPECT_EQ(info["readonly"], false);
  // mtime is answered in milliseconds since the Unix epoch. file_clock::to_sys converts the time
  // first, because the file clock's epoch need not match the system clock's.
  auto expected_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(when).time_since_epoch())
          .count();
  EXPECT_EQ(info["mtime"].get<std::int64_t>(), expected_ms);
  EXPECT_TRUE(info["atime"].is_number());
  EXPECT_EQ(json_of(h.call("plugin:fs|stat", Json{{"path", h.replays().string()}}))["isDirectory"], true);
  EXPECT_EQ(error("stat", {{"path", rp("gone")}}),
            "failed to get metadata of path: " + rp("gone") + " with error: No such file or directory");
}

TEST_F(FsGroup, OpenHandsOutAnIdThatCloseReleasesOnce) {
  auto opened = h.call("plugin:fs|open", Json{{"path", rp("a.replay")}, {"options", {{"read", true}}}});
  ASSERT_TRUE(opened) << h.error_of(opened);
  // The answer is a resource id. Opening adds one resource to the main page and close removes it.
  // A second close of the same id fails with the invalid-id text and leaves the count at zero.
  std::uint32_t rid = json_of(opened);
  EXPECT_EQ(h.app().page_resources("main")->size(), 1u);
  EXPECT_TRUE(h.call("plugin:resources|close", Json{{"rid", rid}}));
  EXPECT_EQ(h.error_of(h.call("plugin:resources|close", Json{{"rid", rid}})),
            fmt::format("The resource id {} is invalid.", rid));
  EXPECT_EQ(h.app().page_resources("main")->size(), 0u);

  EXPECT_EQ(error("open", {{"path", rp("gone")}, {"options", {{"read", true}}}}),
            "failed to open file at path: " + rp("gone") + " with error: No such file or directory");
  // Opening a folder fails with EISDIR even without options. Asking for write access is refused as
  // invalid options, with no mention of the file.
  EXPECT_EQ(error("open", {{"path", rp("old")}}),
            "failed to open file at path: " + rp("old") + " with error: Is a directory");
  EXPECT_EQ(error("open", {{"path", rp("a.replay")}, {"options", {{"write", true}}}}),
            "invalid args `options` for command `open`: `write` is not supported: files open for reading only");
}

TEST_F(FsGroup, ReadFileAndReadTextFileAnswerTheBytes) {
  // The bytes 0x00, 0x01, 0xfe and 0xff are not valid UTF-8, yet both commands answer them
  // unchanged as a Bytes reply, so read_text_file does no decoding.
  write(h.replays() / "bin.replay", std::string("\0\x01\xfe\xff", 4));
  for (const char* command : {"read_file", "read_text_file"}) {
    auto answer = h.call(fmt::format("plugin:fs|{}", command), Json{{"path", rp("bin.replay")}});
    ASSERT_TRUE(answer) << h.error_of(answer);
    EXPECT_EQ(answer->kind, shell::Reply::Kind::Bytes);
    EXPECT_EQ(answer->data, std::string("\0\x01\xfe\xff", 4));
    EXPECT_EQ(error(command, {{"path", rp("gone")}}),
              "failed to open file at path: " + rp("gone") + " with error: No such file or directory");
    EXPECT_EQ(error(command, {{"path", rp("old")}}),
              "failed to open file at path: " + rp("old") + " with error: Is a directory");
  }
  // With baseDir 15 the relative name resolves inside the app local data folder, where the fixture
  // wrote the ledger.
  auto ledger = h.call("plugin:fs|read_text_file", Json{{"path", "sync-ledger.json"}, {"options", {{"baseDir", 15}}}});
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->data, "{\"version\":1}");
}

TEST_F(FsGroup, MkdirMakesFoldersAndSaysWhyItCannot) {
  std::string fresh = (h.app_local_data() / "x" / "y").string();
  EXPECT_TRUE(h.call("plugin:fs|mkdir", Json{{"path", fresh}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(fresh));
  // A recursive mkdir of an existing folder succeeds, but without recursive the same call fails
  // with EEXIST.
  EXPECT_TRUE(h.call("plugin:fs|mkdir", Json{{"path", fresh}, {"options", {{"recursive", true}}}}));
  EXPECT_EQ(error("mkdir", {{"path", fresh}}),
            "failed to create directory at path: " + fresh + " with error: File exists");
  // A folder under a file fails with ENOTDIR, as does a recursive mkdir of the file itself. A
  // non-recursive mkdir whose parent is missing fails with ENOENT.
  std::string under_file = (h.app_local_data() / "sync-ledger.json" / "z").string();
  EXPECT_EQ(error("mkdir", {{"path", under_file}, {"options", {{"recursive", true}}}}),
            "failed to create directory at path: " + under_file + " with error: Not a directory");
  std::string file = (h.app_local_data() / "sync-ledger.json").string();
  EXPECT_EQ(error("mkdir", {{"path", file}, {"options", {{"recursive", true}}}}),
            "failed to create directory at path: " + file + " with error: Not a directory");
  std::string nested = (h.app_local_data() / "p" / "q").string();
  EXPECT_EQ(error("mkdir", {{"path", nested}}),
            "failed to create directory at path: " + nested + " with error: No such file or directory");
  // A path outside both scopes is refused before anything is created there.
  EXPECT_EQ(error("mkdir", {{"path", "/tmp/shell-test-outside"}, {"options", {{"recursive", true}}}}),
            "forbidden path: /tmp/shell-test-outside");
  EXPECT_FALSE(fs::exists("/tmp/shell-test-outside"));
}

// Builds the headers that write_text_file takes: the path, plus an options header holding JSON
// text. Passing "" leaves the options header out; the default places the path below baseDir 15.
shell::Headers write_headers(std::string path, std::string options = R"({"baseDir":15})") {
  shell::Headers headers{{"path", std::move(path)}};
  if (!options.empty()) headers.emplace_back("options", std::move(options));
  return headers;
}

// write_text_file takes its text as raw bytes; a JSON body is refused, as the failures test shows.
shell::Bytes bytes(std::string_view text) { return shell::Bytes(text.begin(), text.end()); }

// Calls an fs command on one full path, with the options the page sends.
shell::Answer call_on(Harness& h, const std::string& command, const std::string& path) {
  // write_text_file gets no options here, so the full path is used as written. mkdir is made
  // recursive and open asks for reading, the options that the other tests show those commands
  // accept.
  if (command == "write_text_file") return h.call("plugin:fs|write_text_file", bytes("{}"), write_headers(path, ""));
  Json args{{"path", path}};
  if (command == "mkdir") args["options"] = {{"recursive", true}};
  if (command == "open") args["options"] = {{"read", true}};
  return h.call("plugin:fs|" + command, args);
}

TEST_F(FsGroup, PathsMustPassTheScopesAsWrittenAndAsLinksLeadOnDisk) {
  // The replay folder was moved to another disk and a link left in its place;
  // links inside both scope folders lead out of them.
  fs::path disk = h.root() / "disk" / "Demos";
  fs::create_directories(disk.parent_path());
  // The replay folder moves onto "disk" and a directory link takes its place, so the scope folder
  // itself becomes a link.
  fs::rename(h.replays(), disk);
  fs::create_directory_symlink(disk, h.replays());
  fs::path outside = h.root() / "outside";
  write(outside / "secret.txt", "secret");
  // escape, secret.replay and relative.replay all lead into `outside`. inner.replay and
  // ledger.replay stay inside the scopes, and loop points to itself.
  fs::create_directory_symlink(outside, h.replays() / "escape");
  fs::create_symlink(outside / "secret.txt", h.replays() / "secret.replay");
  fs::create_symlink("../../outside/secret.txt", h.replays() / "relative.replay");
  fs::create_symlink("a.replay", h.replays() / "inner.replay");
  fs::create_symlink(h.app_local_data() / "sync-ledger.json", h.replays() / "ledger.replay");
  fs::create_symlink("loop", h.replays() / "loop");
  fs::path app = h.app_local_data();
  // In app local data, `out` leads outside, and dangling.json points to a file outside that does
  // not exist yet, so a write through it would create that file there.
  fs::create_directory_symlink(outside, app / "out");
  fs::create_symlink(outside / "planted.json", app / "dangling.json");

  // A refused case must fail with the path exactly as written, not with the place the link
  // resolves to.
  struct Case {
    const char* command;
    fs::path path;
    bool allowed;
  } cases[] = {
      // A scope folder that is a link keeps working, and so do links that stay inside the scopes.
      {"exists", h.replays() / "a.replay", true},
      {"read_dir", h.replays(), true},
      {"stat", h.replays() / "inner.replay", true},
      {"open", h.replays() / "a.replay", true},
      {"read_file", h.replays() / "ledger.replay", true},
      {"read_text_file", h.replays() / "inner.replay", true},
      {"mkdir", h.replays() / "made", true},
      {"write_text_file", h.replays() / "fresh.json", true},
      // Links out of them lead nowhere, for a file, a folder, a path not there yet, a relative link.
      {"read_file", h.replays() / "secret.replay", false},
      {"read_text_file", h.replays() / "relative.replay", false},
      {"read_dir", h.replays() / "escape", false},
      {"stat", h.replays() / "escape" / "secret.txt", false},
      {"open", h.replays() / "escape" / "secret.txt", false},
      {"exists", h.replays() / "escape" / "none.txt", false},
      {"exists", h.replays() / "loop", false},
      {"mkdir", app / "out" / "made", false},
      {"write_text_file", app / "out" / "planted.json", false},
      {"write_text_file", app / "dangling.json", false},
  };
  for (const Case& c : cases) {
    std::string path = c.path.string();
    auto answer = call_on(h, c.command, path);
    if (c.allowed) EXPECT_TRUE(answer) << c.command << " " << path << ": " << h.error_of(answer);
    else EXPECT_EQ(h.error_of(answer), "forbidden path: " + path) << c.command;
  }
  // The allowed write and mkdir went through the replay-folder link and landed in the moved
  // folder.
  EXPECT_EQ(read(disk / "fresh.json"), "{}");
  EXPECT_TRUE(fs::is_directory(disk / "made"));
  // `outside` must still hold only secret.txt, so no mkdir or write through `out` or dangling.json
  // created anything there.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"secret.txt"});
}

// The HTTP group's cookie jar is its own: no fs command reaches it, by its
// name, through a link, or as the copy that replaces it while it is written.
TEST_F(FsGroup, TheCookieJarIsOutOfReach) {
  fs::path jar = h.app_local_data() / ".cookies";
  // A file named like a temporary copy of the jar, which must be refused just like the jar.
  fs::path copy = h.app_local_data() / "..cookies.0123abcd.tmp";
  write(jar, "session=secret");
  write(copy, "session=secret");
  fs::create_symlink(jar, h.replays() / "jar.replay");
  fs::create_directory_symlink(h.app_local_data(), h.replays() / "app");
  for (const char* command :
       {"exists", "read_dir", "stat", "open", "read_file", "read_text_file", "mkdir", "write_text_file"}) {
    // Every command is refused on four paths: the jar, the copy, a file link to the jar, and the
    // jar reached through a folder link. Each is reported by the path as given.
    for (const fs::path& path : {jar, copy, h.replays() / "jar.replay", h.replays() / "app" / ".cookies"})
      EXPECT_EQ(h.error_of(call_on(h, command, path.string())), "forbidden path: " + path.string()) << command;
  }
  // Through baseDir the error names the resolved jar path, not the relative name.
  EXPECT_EQ(error("read_text_file", {{"path", ".cookies"}, {"options", {{"baseDir", 15}}}}),
            "forbidden path: " + jar.string());
  EXPECT_EQ(h.error_of(h.call("plugin:fs|write_text_file", bytes("x"), write_headers(".cookies"))),
            "forbidden path: " + jar.string());
  // After all the refused writes the jar still holds its original text.
  EXPECT_EQ(read(jar), "session=secret");
  // Names that only begin like the jar are the page's own.
  EXPECT_TRUE(call_on(h, "write_text_file", (h.app_local_data() / ".cookies-notes.json").string()));
}

// Another process that can write in a scope folder swaps a folder in it for a
// link out of the scopes and back, over and over, while the page reads,
// lists, looks and writes through it: nothing outside is seen or written,
// and no temporary file is left.
TEST_F(FsGroup, AFolderSwappedForALinkOutsideLeadsNowhereMeanwhile) {
  fs::path outside = h.root() / "outside";
  write(outside / "a.replay", "secret");
  write(outside / "only-outside", "secret");
  fs::path inner = h.replays() / "inner";
  write(inner / "a.replay", "AAAA");
  fs::path swapped = h.replays() / "swapped";
  fs::create_directory_symlink(outside, swapped);
  std::atomic<bool> stop = false;
  // RENAME_EXCHANGE swaps the two names in one step, so at any instant `inner` is either the real
  // folder or the link to outside. The swapper repeats this until stop is set.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, inner.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
  });
  std::string file = (inner / "a.replay").string();
  std::string refused = "forbidden path: ";
  int seen_outside = 0;
  // Each of the 1500 rounds counts one sighting for each of these: a read that succeeds with other
  // contents or fails with anything but a refusal, a stat of another size, or a listing or exists
  // that shows only-outside.
  for (int i = 0; i < 1500; ++i) {
    auto read = call_on(h, "read_file", file);
    if (read ? read->data != "AAAA" : !h.error_of(read).starts_with(refused)) ++seen_outside;
    auto info = call_on(h, "stat", file);
    if (info && json_of(info)["size"] != 4) ++seen_outside;
    auto listed = call_on(h, "read_dir", inner.string());
    if (listed && json_of(listed).dump().find("only-outside") != std::string::npos) ++seen_outside;
    auto there = call_on(h, "exists", (inner / "only-outside").string());
    if (there && json_of(there) == true) ++seen_outside;
    // Writes and mkdirs are not checked inside the loop; their effects are checked after the
    // swapper stops.
    call_on(h, "write_text_file", (inner / "w.json").string());
    call_on(h, "mkdir", (inner / "made" / "deeper").string());
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(seen_outside, 0);
  // No file ending in the temporary suffix may remain anywhere under the root, and `outside` must
  // hold exactly its two original files.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(h.root()))
    if (e.path().filename().string().ends_with(shell::kTempSuffix)) left.push_back(e.path().string());
  for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{(outside / "a.replay").string(), (outside / "only-outside").string()}));
}

// Waits for a call that may block, unblocking a FIFO's open should it hang.
shell::Answer call_unless_stuck(Harness& h, const std::string& command, const std::string& path) {
  // Opening a FIFO for reading blocks until a writer appears. If the call has not finished within
  // ten seconds, a failure is recorded and a non-blocking writer open releases it, so the test
  // ends instead of hanging.
  auto pending = std::async(std::launch::async, [&] { return call_on(h, command, path); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << command << " of " << path << " waits for a writer";
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return pending.get();
}

TEST_F(FsGroup, OnlyRegularFilesAreReadAndNoneBeyondTheCeiling) {
  std::string fifo = rp("pipe.replay");
  // A FIFO must be refused as not a regular file rather than read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse files that claim 64 GiB, and one byte more than the 1 GiB ceiling.
  auto sparse = [&](const char* name, off_t size) {
    std::string path = rp(name);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  // ftruncate on a new file makes it sparse, so the claimed sizes cost no disk space. over.replay
  // is (1 << 30) + 1 = 1073741825 bytes.
  std::string huge = sparse("huge.replay", off_t{64} << 30);
  std::string over = sparse("over.replay", (off_t{1} << 30) + 1);
  struct Case {
    const char* command;
    std::string path;
    std::string error;
  } cases[] = {
      {"open", fifo, "failed to open file at path: " + fifo + " with error: Not a regular file"},
      {"read_file", fifo, "failed to open file at path: " + fifo + " with error: Not a regular file"},
      {"read_text_file", fifo, "failed to open file at path: " + fifo + " with error: Not a regular file"},
      {"read_file", huge, "failed to read file as text at path: " + huge + " with error: File too large"},
      {"read_text_file", over, "failed to read file as text at path: " + over + " with error: File too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.error_of(call_unless_stuck(h, c.command, c.path)), c.error) << c.command;
  // None of the failed opens may leave a resource registered for the page.
  EXPECT_EQ(h.app().page_resources("main")->size(), 0u);
}

// A second process that holds a file open as `flags` say until it is dropped.
class Holder {
 public:
  // Forks a child that opens `path` with `flags`, reports 'y' or 'n' over the ready pipe, and then
  // waits on the release pipe. The constructor returns only after that report, so the file is
  // already held when the test calls open.
  Holder(const std::string& path, int flags) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent keeps only the release pipe's write end. Closing it gives the child end-of-file,
    // which ends the child's wait.
    release_ = release[1];
    char c = 0;
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  // Closing release lets the child exit, and waitpid reaps it so no zombie remains.
  ~Holder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST_F(FsGroup, OpenRefusesAFileThatAnotherProcessIsWriting) {
  std::string path = rp("a.replay");
  struct Case {
    const char* label;
    int flags;  // how the other process holds the file; -1 for not at all
    std::string error;
  } cases[] = {
      {"held for writing", O_WRONLY,
       "failed to open file at path: " + path + " with error: The file is open for writing in another process"},
      {"held for reading and writing", O_RDWR,
       "failed to open file at path: " + path + " with error: The file is open for writing in another process"},
      {"held for reading", O_RDONLY, ""},
      {"not held", -1, ""},
  };
  for (const Case& c : cases) {
    // The holder lives for one iteration only, so each case starts with no other process holding
    // the file. Readers are expected to be allowed, and only writers refused.
    std::optional<Holder> holder;
    if (c.flags >= 0) {
      holder.emplace(path, c.flags);
      ASSERT_TRUE(holder->opened()) << c.label;
    }
    auto answer = call_on(h, "open", path);
    EXPECT_EQ(h.error_of(answer), c.error) << c.label;
    // A successful open is closed so that resources do not pile up across cases.
    if (answer) h.call("plugin:resources|close", Json{{"rid", json_of(answer)}});
  }
}

// A writer that opens the file while the check holds its lease breaks the
// lease, which signals this process; that must never end it.
TEST_F(FsGroup, OpenSurvivesAWriterArrivingDuringItsCheck) {
  std::string path = rp("a.replay");
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child reopens the file for writing in an endless loop until the parent kills it.
  if (writer == 0) {
    // Should a lease break end the test's process, the writer goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    while (true) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  std::string refused =
      "failed to open file at path: " + path + " with error: The file is open for writing in another process";
  // Each of the 2000 opens either succeeds and is closed, or fails with exactly the writer
  // refusal. A signal that ended this process would show up as a crash of the test.
  for (int i = 0; i < 2000; ++i) {
    auto answer = call_on(h, "open", path);
    if (answer) h.call("plugin:resources|close", Json{{"rid", json_of(answer)}});
    else EXPECT_EQ(h.error_of(answer), refused);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

TEST_F(FsGroup, WriteTextFileReplacesTheFileWhole) {
  fs::path ledger = h.app_local_data() / "sync-ledger.json";
  write(ledger, std::string(5000, 'x'));
  // The 0600 mode set before the write must survive the replacement.
  fs::permissions(ledger, fs::perms::owner_read | fs::perms::owner_write);
  // 5000 bytes are replaced by 2, so a write that overwrote in place without truncating would
  // leave trailing x's behind.
  auto answer = h.call("plugin:fs|write_text_file", bytes("{}"), write_headers("sync-ledger.json"));
  ASSERT_TRUE(answer) << h.error_of(answer);
  EXPECT_EQ(read(ledger), "{}");
  EXPECT_EQ(fs::status(ledger).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A new file, named with percent-encoding, and no temporary file left.
  EXPECT_TRUE(h.call("plugin:fs|write_text_file", bytes("é"), write_headers("new%20file%C3%A9.json")));
  EXPECT_EQ(read(h.app_local_data() / "new fileé.json"), "é");
  for (const auto& e : fs::directory_iterator(h.app_local_data()))
    EXPECT_FALSE(e.path().filename().string().ends_with(shell::kTempSuffix)) << e.path();
}

TEST_F(FsGroup, WriteTextFileFailuresNameTheTargetAndLeaveItAlone) {
  std::string folder = h.app_local_data().string();
  // An empty path with baseDir 15 names the app folder itself, hence the EISDIR case.
  // "no%2Fsuch.json" decodes to a path whose parent folder is missing.
  struct Case {
    const char* label;
    shell::Body body;
    shell::Headers headers;
    std::string error;
  } cases[] = {
      {"a JSON body", Json{{"text", "x"}}, write_headers("a.json"), "unexpected invoke body"},
      {"no path header", bytes("x"), {{"options", R"({"baseDir":15})"}}, "missing file path"},
      {"a path that is not UTF-8", bytes("x"), write_headers("%FF.json"), "path is not a valid UTF-8"},
      {"a missing parent folder", bytes("x"), write_headers("no%2Fsuch.json"),
       "failed to open file at path: " + folder + "/no/such.json with error: No such file or directory"},
      {"a folder in the way", bytes("x"), write_headers(""),
       "failed to open file at path: " + folder + " with error: Is a directory"},
      {"a climb out", bytes("x"), write_headers("..%2F..%2Fescape.json"),
       "forbidden path: " + h.root().string() + "/escape.json"},
      {"a relative path without baseDir", bytes("x"), write_headers("a.json", ""), "forbidden path: a.json"},
      {"appending", bytes("x"), write_headers("sync-ledger.json", R"({"baseDir":15,"append":true})"),
       "invalid args `options` for command `write_text_file`: appending is not supported"},
      {"options that are not JSON", bytes("x"), write_headers("a.json", "{baseDir"),
       "invalid args `options` for command `write_text_file`: the options header is not a JSON object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.error_of(h.call("plugin:fs|write_text_file", c.body, c.headers)), c.error) << c.label;
  }
  // After every failure the ledger keeps its text, no escape.json appears beside the root, and the
  // app folder holds only the ledger, so no failed write left a file or temporary copy behind.
  EXPECT_EQ(read(h.app_local_data() / "sync-ledger.json"), "{\"version\":1}");
  EXPECT_FALSE(fs::exists(h.root() / "escape.json"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(h.app_local_data())) ++files;
  EXPECT_EQ(files, 1u);
}

// A new file gets the mode asked for, less the umask; a replaced one keeps its own.
TEST(AtomicWrite, GivesNewFilesTheAskedModeAndKeepsAnOldFilesMode) {
  std::string dir_pattern = (fs::temp_directory_path() / "atomic-mode-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer that data()
  // gives.
  ASSERT_TRUE(::mkdtemp(dir_pattern.data()));
  fs::path dir = dir_pattern;
  const std::uint8_t text[] = {'x'};
  // With umask 022 a new file asked for 0666 becomes 0644, while one asked for 0600 stays 0600. An
  // existing file keeps its own mode whatever is asked. The old mask is restored after the loop.
  mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    mode_t asked;
    std::optional<fs::perms> existing;
    fs::perms expected;
  } cases[] = {
      {"plain", 0666, std::nullopt, fs::perms(0644)},
      {"private", 0600, std::nullopt, fs::perms(0600)},
      {"kept private", 0666, fs::perms(0600), fs::perms(0600)},
      {"kept open", 0600, fs::perms(0664), fs::perms(0664)},
  };
  for (const Case& c : cases) {
    fs::path target = dir / c.name;
    if (c.existing) {
      std::ofstream(target) << "old";
      fs::permissions(target, *c.existing);
    }
    ASSERT_TRUE(shell::write_whole_file(target.string(), text, c.asked)) << c.name;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, c.expected) << c.name;
  }
  ::umask(old_mask);
  fs::remove_all(dir);
}

// A writer that dies at any moment leaves the old contents or the new ones.
TEST(AtomicWrite, AWriterKilledMidWayLeavesOldOrNewContents) {
  std::string dir_pattern = (fs::temp_directory_path() / "atomic-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(dir_pattern.data()));
  fs::path dir = dir_pattern;
  fs::path target = dir / "ledger.json";
  const std::string old_text(1 << 20, 'o');
  // The old contents are 1 MiB and the new ones 32 MiB, so the write lasts long enough to be
  // killed while its temporary file exists.
  const std::string new_text(32 << 20, 'n');
  for (int round = 0; round < 3; ++round) {
    write(target, old_text);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto done = shell::write_whole_file(
          target.string(), std::span(reinterpret_cast<const std::uint8_t*>(new_text.data()), new_text.size()));
      ::_exit(done ? 0 : 1);
    }
    // Kill it once its temporary file is there (or once it has finished).
    bool seen = false;
    // Polls until a temporary file appears or the child exits on its own. In the latter case child
    // becomes -1, so no kill follows.
    while (!seen) {
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(shell::kTempSuffix)) seen = true;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        child = -1;
        break;
      }
    }
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    std::string now = read(target);
    // Only the whole old text or the whole new text is acceptable; any other size means a partial
    // write reached the target.
    EXPECT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
    // Leftovers, such as a killed writer's temporary file, are removed so that the next round's
    // poll does not find a stale one.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != target) fs::remove(e.path());
  }
  fs::remove_all(dir);
}

}  // namespace
