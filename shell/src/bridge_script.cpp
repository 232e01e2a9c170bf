/*
 * Builds the page bridge and relay scripts by putting the invoke key where each text holds its key
 * mark.
 */
#include <string>
#include <string_view>

#include "bridge_text.hpp"
#include "shell/ipc.hpp"

namespace shell::ipc {
namespace {

std::string with_key(std::string_view text, std::string_view invoke_key) {
  std::string out(text);
  // Only the first mark is replaced.
  out.replace(out.find(kKeyMark), kKeyMark.size(), invoke_key);
  return out;
}

}  // namespace

std::string bridge_script(std::string_view invoke_key) { return with_key(kBridgeText, invoke_key); }

std::string relay_script(std::string_view invoke_key) { return with_key(kRelayText, invoke_key); }

}  // namespace shell::ipc
