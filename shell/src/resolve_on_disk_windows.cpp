#include <vector>

#include "shell/paths.hpp"
#include "shell/permission_check.hpp"
#include "shell/win32.hpp"

namespace shell {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or folder only to ask about it, which no share mode refuses.
win32::Handle open_to_query(const std::wstring& path, DWORD flags) {
  return win32::Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
}

// The path the system opened, links followed, in its usual form (not the
// "\\?\" one the call answers with).
std::optional<std::string> final_path(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n);
  }
  std::wstring_view text = buffer;
  std::wstring out;
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + std::wstring(text.substr(8));
  } else if (text.starts_with(L"\\\\?\\")) {
    out = std::wstring(text.substr(4));
  } else {
    out = std::wstring(text);
  }
  auto utf8 = win32::to_utf8(out);
  if (!utf8) return std::nullopt;
  return paths::normalize(*utf8);
}

}  // namespace

std::optional<std::string> resolve_on_disk(std::string_view path) {
  // The deepest part of the path that opens is asked where it leads (the
  // system follows every link on the way); what does not exist yet is kept
  // as written below it.
  std::string existing = paths::normalize(path);
  std::vector<std::string> missing;
  for (;;) {
    auto wide = win32::to_wide(existing);
    if (!wide) return std::nullopt;
    if (win32::Handle found = open_to_query(*wide, 0)) {
      auto out = final_path(found.get());
      if (!out) return std::nullopt;
      if (!missing.empty()) {
        // A link that leads nowhere (or in a loop) is there without a target
        // to tell: it leads nowhere that could be checked.
        auto first = win32::to_wide(paths::join({existing, missing.back()}));
        if (!first || open_to_query(*first, FILE_FLAG_OPEN_REPARSE_POINT)) return std::nullopt;
      }
      for (auto part = missing.rbegin(); part != missing.rend(); ++part) *out = paths::join({*out, *part});
      return out;
    }
    std::string parent = paths::dirname(existing);
    auto name = paths::basename(existing);
    if (parent == existing || !name) return existing;  // not even the root is there
    missing.push_back(std::move(*name));
    existing = std::move(parent);
  }
}

}  // namespace shell
