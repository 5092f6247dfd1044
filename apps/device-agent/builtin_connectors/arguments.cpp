#include "device-agent/builtin_connectors/arguments.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

const FreeValue* member(const FreeValue& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string_view, std::string> required_string(const FreeValue& arguments,
                                                             std::string_view key) {
  const FreeValue* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) {
    std::string reason = "missing or invalid string argument '";
    reason += key;
    reason += '\'';
    return std::unexpected(std::move(reason));
  }
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> optional_string(const FreeValue& arguments, std::string_view key) {
  const FreeValue* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::uint64_t> optional_integer(const FreeValue& arguments, std::string_view key) {
  const FreeValue* value = member(arguments, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A tree built in code may hold a non-negative integer as signed.
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool optional_boolean(const FreeValue& arguments, std::string_view key) {
  const FreeValue* value = member(arguments, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace kesu::device_agent::builtin_connectors
