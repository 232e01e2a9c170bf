#include <algorithm>

#include "atomic_write_name.hpp"
#include "shell/atomic_write.hpp"
#include "shell/paths.hpp"
#include "shell/win32.hpp"

namespace shell {

// The file's security and attributes come from the folder (a new file) or are
// carried over by ReplaceFileW (an old one), so the mode is not used here.
std::expected<void, WriteFailure> write_whole_file(const std::string& target, std::span<const std::uint8_t> data,
                                                   mode_t) {
  auto opening = [](DWORD err) { return std::unexpected(WriteFailure{true, static_cast<int>(err)}); };
  auto wide_target = win32::to_wide(target);
  auto name = paths::basename(target);
  if (!wide_target || !name) return opening(ERROR_INVALID_NAME);
  DWORD old = ::GetFileAttributesW(wide_target->c_str());
  bool existed = old != INVALID_FILE_ATTRIBUTES;
  if (existed && (old & FILE_ATTRIBUTE_DIRECTORY)) return opening(ERROR_ACCESS_DENIED);

  auto temp = win32::to_wide(paths::join({paths::dirname(target), temp_sibling_name(*name)}));
  if (!temp) return opening(ERROR_INVALID_NAME);
  win32::Handle file(::CreateFileW(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!file) return opening(::GetLastError());

  auto give_up = [&](DWORD err) {
    file.reset();
    ::DeleteFileW(temp->c_str());
    return std::unexpected(WriteFailure{false, static_cast<int>(err)});
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), data.data() + done, chunk, &wrote, nullptr)) return give_up(::GetLastError());
    done += wrote;
  }
  if (!::FlushFileBuffers(file.get())) return give_up(::GetLastError());
  file.reset();

  // ReplaceFileW keeps the old file's attributes and security; a target that
  // is new (or went away meanwhile) is moved into place instead.
  if (existed &&
      ::ReplaceFileW(wide_target->c_str(), temp->c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return {};
  DWORD err = existed ? ::GetLastError() : ERROR_FILE_NOT_FOUND;
  if (err != ERROR_FILE_NOT_FOUND) return give_up(err);
  if (!::MoveFileExW(temp->c_str(), wide_target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return give_up(::GetLastError());
  return {};
}

}  // namespace shell
