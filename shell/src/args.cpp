/*
 * Reads typed arguments out of a command call's body and turns each problem into an error text
 * that names the key and the command. Readers go through either required, which counts a present
 * null as a value, or find, which treats null like an absent key. They return std::expected, so a
 * handler can pass the error straight to fail.
 */
#include "shell/args.hpp"

#include <fmt/format.h>

#include "shell/errors.hpp"

namespace shell {

// Only a pointer into call.body is kept, so an Args must not outlive its call. A JSON body that is
// not an object leaves object_ null and bytes_ false, so every key then reads as missing.
Args::Args(const Call& call, std::string_view command) : command_(command) {
  if (const auto* json = std::get_if<Json>(&call.body)) {
    if (json->is_object()) object_ = json;
  } else {
    bytes_ = true;
  }
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return invalid_args(key, command_, reason);
}

std::string Args::wrong_type(std::string_view key, const Json& value, std::string_view expected) const {
  return invalid(key, fmt::format("invalid type: {}, expected {}", value.type_name(), expected));
}

const Json* Args::find(std::string_view key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// A key holding null comes back as present, so the typed readers then report "invalid type: null,
// expected ..." rather than a missing key.
std::expected<const Json*, std::string> Args::required(std::string_view key) const {
  if (bytes_) return std::unexpected(invalid(key, bytes_payload(command_, key)));
  auto it = object_ ? object_->find(key) : Json::const_iterator{};
  if (!object_ || it == object_->end()) return std::unexpected(invalid(key, missing_key(command_, key)));
  return &*it;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(wrong_type(key, **value, "a string"));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(wrong_type(key, *value, "a string"));
  return value->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> Args::texts(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(wrong_type(key, **value, "a sequence"));
  std::vector<std::string> out;
  for (const Json& item : **value) {
    if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number_integer()) return std::unexpected(wrong_type(key, **value, "an integer"));
  // Non-negative numbers above INT64_MAX, such as 2^63, are stored unsigned and would not fit the
  // signed result.
  if ((*value)->is_number_unsigned() && (*value)->get<std::uint64_t>() > INT64_MAX)
    return std::unexpected(invalid(key, "integer out of range"));
  return (*value)->get<std::int64_t>();
}

std::expected<std::uint32_t, std::string> Args::u32(std::string_view key) const {
  auto value = integer(key);
  if (!value) return std::unexpected(value.error());
  // Example: -1 and 4294967296 are refused, with the value shown in the message; 4294967295
  // passes.
  if (*value < 0 || *value > UINT32_MAX)
    return std::unexpected(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", *value)));
  return static_cast<std::uint32_t>(*value);
}

std::expected<const Json*, std::string> Args::optional_object(std::string_view key) const {
  const Json* value = find(key);
  if (!value) return nullptr;
  if (!value->is_object()) return std::unexpected(wrong_type(key, *value, "a map"));
  return value;
}

// A null object, or a missing or null field, gives an empty optional; errors name the outer key,
// not the field.
std::expected<std::optional<bool>, std::string> optional_bool(const Args& args, std::string_view key,
                                                              const Json* object, std::string_view field) {
  if (!object) return std::optional<bool>{};
  auto it = object->find(field);
  if (it == object->end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return std::unexpected(args.wrong_type(key, *it, fmt::format("a boolean for {}", field)));
  return it->get<bool>();
}

}  // namespace shell
