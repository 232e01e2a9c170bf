#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace shell {

// Reads a command's JSON argument object. Every failure is the full text the
// page sees: "invalid args `<key>` for command `<command>`: <reason>".
class Args {
 public:
  Args(const Call& call, std::string_view command);

  // The value under `key`; null and absent both count as absent.
  const Json* find(std::string_view key) const;

  std::expected<const Json*, std::string> required(std::string_view key) const;
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key) const;
  // An optional object (null or absent: nullptr).
  std::expected<const Json*, std::string> optional_object(std::string_view key) const;

  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string wrong_type(std::string_view key, const Json& value, std::string_view expected) const;

 private:
  const Json* object_ = nullptr;
  bool bytes_ = false;
  std::string command_;
};

// Reads fields of a nested options object with the same failure texts, under
// the name of the object's own key ("options").
std::expected<std::optional<bool>, std::string> optional_bool(const Args& args, std::string_view key,
                                                              const Json* object, std::string_view field);

}  // namespace shell
