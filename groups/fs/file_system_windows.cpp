#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "file_system.hpp"
#include "shell/paths.hpp"
#include "shell/system_error.hpp"
#include "shell/win32.hpp"

namespace app::groups::fs_system {
namespace {

using shell::win32::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string last_error() { return shell::last_system_error_text(); }

class WindowsFile final : public OpenFile {
 public:
  explicit WindowsFile(Handle h) : handle(std::move(h)) {}
  Handle handle;
};

// The path as the system takes it; a text that is not UTF-8 names nothing.
std::expected<std::wstring, std::string> wide(const std::string& path) {
  auto out = shell::win32::to_wide(path);
  if (!out) return std::unexpected(shell::system_error_text(ERROR_INVALID_NAME));
  return std::move(*out);
}

// Opens a regular file for reading, sharing everything: the open fails only
// when another program's share mode refuses readers (a replay the game still
// writes), or when there is no such file. Devices and pipes are no files.
std::expected<Handle, std::string> open_reading(const std::string& path) {
  auto name = wide(path);
  if (!name) return std::unexpected(open_error(path, name.error()));
  Handle file(::CreateFileW(name->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return std::unexpected(open_error(path, last_error()));
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(open_error(path, "Not a regular file"));
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info))
    return std::unexpected(open_error(path, last_error()));
  if (info.Directory) return std::unexpected(open_error(path, shell::system_error_text(ERROR_DIRECTORY)));
  return file;
}

// Opens anything there, links followed unless `flags` says otherwise, only to
// ask about it; no share mode refuses that.
Handle open_to_query(const std::wstring& path, DWORD flags = 0) {
  return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

// Milliseconds since the Unix epoch from a FILETIME count (100 ns since
// 1601); a time the system does not keep (0) is none.
shell::Json millis(LARGE_INTEGER t) {
  if (t.QuadPart == 0) return nullptr;
  constexpr long long kEpoch = 116444736000000000LL;
  long long ticks = t.QuadPart - kEpoch;
  long long ms = ticks / 10000;
  if (ticks % 10000 < 0) --ms;  // whole milliseconds, rounded down
  return ms;
}

// A reparse point of the name-surrogate kind is a link (a symbolic link, a
// junction); other reparse points (a cloud file, a deduplicated one) are
// what they hold.
bool is_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

// Whether a folder is at `path`, links followed.
bool is_folder(const std::wstring& path) {
  Handle there = open_to_query(path);
  FILE_STANDARD_INFO info{};
  return there && ::GetFileInformationByHandleEx(there.get(), FileStandardInfo, &info, sizeof info) && info.Directory;
}

// Makes the folder, and with `recursive` its missing parents too, with no
// failure when it is there already; the system's error code, or
// ERROR_SUCCESS. The parents are found by a loop, not by recursion: the path
// may hold thousands of parts.
DWORD create_folder(const std::string& path, bool recursive) {
  std::vector<std::wstring> missing;
  std::string at = path;
  for (;;) {
    auto name = shell::win32::to_wide(at);
    if (!name) return ERROR_INVALID_NAME;
    if (::CreateDirectoryW(name->c_str(), nullptr)) break;
    DWORD err = ::GetLastError();
    if (!recursive) return err;
    if (err == ERROR_ALREADY_EXISTS) {
      // An existing file in the way is not a folder that exists.
      if (!is_folder(*name)) return ERROR_DIRECTORY;
      break;
    }
    std::string parent = shell::paths::dirname(at);
    if (err != ERROR_PATH_NOT_FOUND || parent == at) return err;
    missing.push_back(std::move(*name));
    at = std::move(parent);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::CreateDirectoryW(folder->c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return err;
    if (!is_folder(*folder)) return ERROR_DIRECTORY;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::expected<std::shared_ptr<OpenFile>, std::string> open_shared(const std::string& path) {
  auto file = open_reading(path);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<WindowsFile>(std::move(*file));
}

std::expected<shell::Bytes, std::string> read_whole(const std::string& path) {
  auto file = open_reading(path);
  if (!file) return std::unexpected(file.error());
  auto too_large = [&] { return std::unexpected(read_error(path, shell::system_error_text(ERROR_FILE_TOO_LARGE))); };
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->get(), &size)) return std::unexpected(read_error(path, last_error()));
  // A file claiming more than the ceiling is refused at once; one claiming
  // less is still read only up to it (a file still growing).
  if (static_cast<unsigned long long>(size.QuadPart) > kReadCeiling) return too_large();
  shell::Bytes out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file->get(), buffer, sizeof buffer, &got, nullptr))
      return std::unexpected(read_error(path, last_error()));
    if (got == 0) return out;
    if (got > kReadCeiling - out.size()) return too_large();
    out.insert(out.end(), buffer, buffer + got);
  }
}

bool exists(const std::string& path) {
  auto name = wide(path);
  return name && static_cast<bool>(open_to_query(*name));
}

std::expected<shell::Json, std::string> stat_path(const std::string& path) {
  auto name = wide(path);
  if (!name) return std::unexpected(stat_error(path, name.error()));
  Handle file = open_to_query(*name);
  if (!file) return std::unexpected(stat_error(path, last_error()));
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard))
    return std::unexpected(stat_error(path, last_error()));
  // Whether the path itself is a link: asked of the link, not its target.
  bool link = false;
  if (Handle own = open_to_query(*name, FILE_FLAG_OPEN_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    link = ::GetFileInformationByHandleEx(own.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
           is_link(tag.FileAttributes, tag.ReparseTag);
  }
  return shell::Json{
      {"isFile", !standard.Directory},
      {"isDirectory", static_cast<bool>(standard.Directory)},
      {"isSymlink", link},
      {"size", standard.EndOfFile.QuadPart},
      {"mtime", millis(basic.LastWriteTime)},
      {"atime", millis(basic.LastAccessTime)},
      {"birthtime", millis(basic.CreationTime)},
      {"readonly", (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0},
      {"fileAttributes", basic.FileAttributes},
      {"dev", nullptr},
      {"ino", nullptr},
      {"mode", nullptr},
      {"nlink", standard.NumberOfLinks},
      {"uid", nullptr},
      {"gid", nullptr},
      {"rdev", nullptr},
      {"blksize", nullptr},
      {"blocks", nullptr},
  };
}

std::expected<std::string, std::string> read_dir(const std::string& path) {
  auto pattern = wide(shell::paths::join({path, "*"}));
  if (!pattern) return std::unexpected(read_dir_error(path, pattern.error()));
  WIN32_FIND_DATAW entry{};
  HANDLE found = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
  std::string out = "[";
  if (found == INVALID_HANDLE_VALUE) {
    // A drive's root lists no "." or "..": an empty one has no entry at all.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return "[]";
    return std::unexpected(read_dir_error(path, last_error()));
  }
  std::unique_ptr<void, decltype(&::FindClose)> search(found, &::FindClose);
  do {
    std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // A name that is not valid text (an unpaired surrogate) is left out.
    auto text = shell::win32::to_utf8(name);
    if (!text) continue;
    // For a reparse point the listing holds its tag.
    bool link = is_link(entry.dwFileAttributes, entry.dwReserved0);
    bool folder = !link && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    append_entry(out, *text, folder, !link && !folder, link);
  } while (::FindNextFileW(found, &entry));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(read_dir_error(path, last_error()));
  out += ']';
  return out;
}

std::expected<void, std::string> make_dir(const std::string& path, bool recursive) {
  DWORD err = create_folder(path, recursive);
  if (err != ERROR_SUCCESS) return std::unexpected(mkdir_error(path, shell::system_error_text(err)));
  return {};
}

std::string write_error_text(int error) { return shell::system_error_text(error); }

}  // namespace app::groups::fs_system
