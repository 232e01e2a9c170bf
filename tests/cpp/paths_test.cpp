// The path rules and path globs of both styles, run on every system: the
// rules are text alone, so the Windows cases hold on Linux too.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/glob.hpp"
#include "shell/paths.hpp"

namespace {

using shell::paths::Style;

// The join cases show several rules: "." parts drop out, ".." consumes the previous segment but
// stops at a drive or share root, empty parts are skipped, forward slashes become backslashes, and
// an empty list joins to ".".
TEST(PathRules, WindowsPathsHaveDriveAndShareRootsAndJoinWithBackslashes) {
  struct Case {
    std::vector<std::string> parts;
    std::string joined;
  } joins[] = {
      {{"C:\\Users\\x\\AppData\\Local", "Brenn", "Saved", "Demos"},
       "C:\\Users\\x\\AppData\\Local\\Brenn\\Saved\\Demos"},
      {{"C:/data/app", "sync-ledger.json"}, "C:\\data\\app\\sync-ledger.json"},
      {{"C:\\data\\", "a", ".\\b", "..\\c"}, "C:\\data\\a\\c"},
      {{"\\\\server\\share", "x"}, "\\\\server\\share\\x"},
      {{"\\\\server\\share\\a", "..", ".."}, "\\\\server\\share\\"},
      {{"C:\\", ".."}, "C:\\"},
      {{"a", "", "b"}, "a\\b"},
      {{"..", "a"}, "..\\a"},
      {{}, "."},
  };
  // PrintToString renders the whole parts vector, so a failure names its case.
  for (const Case& c : joins)
    EXPECT_EQ(shell::paths::join(c.parts, Style::windows), c.joined) << testing::PrintToString(c.parts);

  // One input per row, with the expected results of normalize, is_absolute, dirname and basename;
  // basename is nullopt when no final name remains, as for a root, a bare drive or the empty path.
  struct Text {
    const char* path;
    const char* normalized;
    bool absolute;
    const char* dirname;
    std::optional<std::string> basename;
  } texts[] = {
      {"C:\\a\\\\b\\.\\c\\..\\d\\", "C:\\a\\b\\d", true, "C:\\a\\\\b\\.\\c\\..", "d"},
      {"c:/a/b.replay", "c:\\a\\b.replay", true, "c:/a", "b.replay"},
      {"C:\\a", "C:\\a", true, "C:\\", "a"},
      {"C:\\", "C:\\", true, "C:\\", std::nullopt},
      {"\\\\srv\\share\\a", "\\\\srv\\share\\a", true, "\\\\srv\\share\\", "a"},
      {"//srv/share", "\\\\srv\\share\\", true, "//srv/share", std::nullopt},
      // The current drive's root and a drive's current folder are relative.
      {"\\a\\..\\..", "\\", false, "\\a\\..", ".."},
      {"C:a\\..\\..", "C:..", false, "C:a\\..", ".."},
      {"C:", "C:", false, "C:", std::nullopt},
      // A server without a share is no root: the separators fold.
      {"\\\\server", "\\server", false, "\\", "server"},
      {"a/b", "a\\b", false, "a", "b"},
      {"", ".", false, ".", std::nullopt},
  };
  // dirname works on the raw text, not the normalized form: in the first row it strips the
  // trailing backslash and the last segment "d" and keeps "\\\\", "." and ".." as written.
  for (const Text& t : texts) {
    EXPECT_EQ(shell::paths::normalize(t.path, Style::windows), t.normalized) << t.path;
    EXPECT_EQ(shell::paths::is_absolute(t.path, Style::windows), t.absolute) << t.path;
    EXPECT_EQ(shell::paths::dirname(t.path, Style::windows), t.dirname) << t.path;
    // The `{}` leaves basename's second argument empty, so these rows check only the separator and
    // root rules.
    EXPECT_EQ(shell::paths::basename(t.path, {}, Style::windows), t.basename) << t.path;
  }
  // Only the last dot of the last component counts, and the result has no dot: "c.tar.gz" gives
  // "gz", and the dot in folder "a.b" is ignored.
  EXPECT_EQ(shell::paths::extname("C:\\a.b\\c.tar.gz", Style::windows), "gz");
  EXPECT_EQ(shell::paths::extname("C:\\a.b\\c", Style::windows), "");
  // An absolute part restarts the result: "D:/z" discards "C:\\x" and "y", and then "w" is
  // appended, giving "D:\\z\\w".
  EXPECT_EQ(shell::paths::resolve({"C:\\x", "y", "D:/z", "w"}, "C:\\cwd", Style::windows), "D:\\z\\w");
  // "\\y" is relative under the rows above, so it is appended to the working folder rather than
  // replacing it.
  EXPECT_EQ(shell::paths::resolve({"\\y", "z"}, "C:\\cwd", Style::windows), "C:\\cwd\\y\\z");
}

// Under posix a backslash is an ordinary character: "a\\b" stays one segment and "C:\\a" is
// relative and is its own basename; a leading "//" and a trailing slash both fold away.
TEST(PathRules, PosixPathsKnowOnlyTheSlash) {
  EXPECT_EQ(shell::paths::join({"/data", "a\\b", "c"}, Style::posix), "/data/a\\b/c");
  EXPECT_TRUE(shell::paths::is_absolute("/a", Style::posix));
  EXPECT_FALSE(shell::paths::is_absolute("C:\\a", Style::posix));
  EXPECT_EQ(shell::paths::normalize("//a/./b/../c/", Style::posix), "/a/c");
  EXPECT_EQ(shell::paths::dirname("a//b/", Style::posix), "a");
  EXPECT_EQ(shell::paths::dirname("/", Style::posix), "/");
  EXPECT_EQ(shell::paths::basename("C:\\a", {}, Style::posix), "C:\\a");
}

// With '\\' as separator, a '/' in the pattern also matches a backslash, "*" stays inside one
// segment, "**" needs at least one segment below the folder, and "?" never matches a separator.
TEST(PathGlobs, BackslashSeparatesOnWindowsAndEscapesElsewhere) {
  struct Case {
    const char* pattern;
    char separator;
    const char* text;
    bool matches;
  } cases[] = {
      {"C:\\data\\Demos\\**", '\\', "C:\\data\\Demos\\a\\b.replay", true},
      {"C:\\data\\Demos\\**", '\\', "C:\\data\\Demos", false},
      {"C:\\data\\Demos\\**", '\\', "C:\\data\\Other\\a", false},
      {"C:\\data\\Demos/*", '\\', "C:\\data\\Demos\\a", true},
      {"C:\\data\\Demos/*", '\\', "C:\\data\\Demos\\a\\b", false},
      {"C:\\data\\?", '\\', "C:\\data\\\\", false},
      // There a class is the only way to a literal glob character.
      {"C:\\d[*]ta\\*", '\\', "C:\\d*ta\\x", true},
      {"C:\\d[*]ta\\*", '\\', "C:\\dota\\x", false},
      {"/data/\\*", '/', "/data/*", true},
      {"/data/\\*", '/', "/data/x", false},
      {"/data/*", '/', "/data/a\\b", true},
  };
  for (const Case& c : cases) {
    // parse returns an empty result for a bad pattern; the ASSERT stops the case before matches is
    // called on it.
    auto glob = shell::Glob::parse(c.pattern, c.separator);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " against " << c.text;
  }
  // An unclosed class is refused whichever the separator; a backslash before
  // the bracket only closes nothing off on Windows.
  EXPECT_FALSE(shell::Glob::parse("C:\\a[b", '\\'));
  // Here the backslash is a separator, so "[" opens a class that never closes.
  EXPECT_FALSE(shell::Glob::parse("C:\\a\\[", '\\'));
  // With '/' as separator the backslash escapes "[", so the pattern parses.
  EXPECT_TRUE(shell::Glob::parse("/a\\[", '/'));
}

}  // namespace
