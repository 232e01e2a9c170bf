// The Windows side of the core's platform seams, under wine in CI.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/known_folders.hpp"
#include "shell/paths.hpp"
#include "shell/system_error.hpp"
#include "shell/win32.hpp"

namespace {

TEST(WindowsFolders, LocalDataIsTheUsersLocalAppDataFolder) {
  auto folders = shell::make_known_folders();
  auto local = folders->folder(shell::BaseDir::LocalData);
  ASSERT_TRUE(local);
  const char* expected = std::getenv("LOCALAPPDATA");
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(shell::paths::text_of(*local), expected);
  // The app's local data folder must be the LOCALAPPDATA folder joined with the identifier; both
  // sides go through the paths helpers so they compare in one form.
  auto app = shell::resolve_base_dir(folders.get(), "com.veravazuvideraved.app", shell::BaseDir::AppLocalData);
  ASSERT_TRUE(app);
  EXPECT_EQ(shell::paths::normalize(shell::paths::text_of(*app)),
            shell::paths::join({expected, "com.veravazuvideraved.app"}));
  // Runtime must resolve to no folder on Windows.
  EXPECT_FALSE(folders->folder(shell::BaseDir::Runtime));
}

TEST(WindowsErrors, SystemTextsAreUtf8WithoutTheLineEnd) {
  std::string text = shell::system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text, shell::system_error_text(ERROR_ACCESS_DENIED));
  // A code without a system message falls back to "system error" and the code in decimal:
  // 0x7fff0000 is 2147418112.
  EXPECT_EQ(shell::system_error_text(0x7fff0000), "system error 2147418112");
}

TEST(WindowsText, Utf16RoundTripsAndUnpairedSurrogatesAreRefused) {
  // The two-byte and four-byte UTF-8 sequences must come back unchanged, the latter through a
  // UTF-16 surrogate pair.
  EXPECT_EQ(shell::win32::to_wide("D\xC3\xA9mos \xF0\x9F\x8E\xAE"), std::wstring(L"D\u00e9mos \U0001F3AE"));
  EXPECT_EQ(shell::win32::to_utf8(L"D\u00e9mos \U0001F3AE"), "D\xC3\xA9mos \xF0\x9F\x8E\xAE");
  // A lone high surrogate and a cut-off UTF-8 lead byte both convert to nothing.
  EXPECT_FALSE(shell::win32::to_utf8(std::wstring(1, wchar_t(0xD800))));
  EXPECT_FALSE(shell::win32::to_wide("\xC3"));
}

}  // namespace
