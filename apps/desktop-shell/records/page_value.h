// Page values: the JSON values the shell hands its web pages, built from a record's description
// with exactly the members the record's writer writes (an absent optional member left out unless
// the description writes it as null, a member marked json::omit_default left out while it holds
// its default). Enumerations are their names; objects keep their keys in ascending byte order, as
// nlohmann::json does, whatever the declaration order.
//
//   json::FreeValue v = page_value(spec);   // v.dump(): {"chrome":"borderless",...}
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/inspect.h"
#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

template <class T>
[[nodiscard]] json::FreeValue page_value(const T& value) {
  namespace detail = json::detail;
  if constexpr (json::DescribedEnum<T>) {
    return std::string(json::Codec<T>::name(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? page_value(*value) : json::FreeValue(nullptr);
  } else if constexpr (detail::IsSequence<T>::value) {
    json::FreeValue out = json::FreeValue::array();
    for (const auto& e : value) out.push_back(page_value(e));
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    json::FreeValue out = json::FreeValue::object();
    for (const auto& [k, e] : value) out[k] = page_value(e);
    return out;
  } else {
    static_assert(json::DescribedRecord<T>, "a page value is built from a described record");
    using C = json::Codec<T>;
    json::FreeValue out = json::FreeValue::object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(C::desc.fields);
            const auto& m = value.*(f.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (detail::IsOptional<M>::value) {
              const bool as_null = (C::desc.nones_as_null || (f.flags & json::write_null)) &&
                                   !(f.flags & json::omit_none);
              if (!m && !as_null) return;
            }
            if constexpr ((std::get<I>(C::desc.fields).flags & json::omit_default) != 0) {
              static const T defaults{};
              if (m == defaults.*(f.member)) return;
            }
            out[std::string(f.name)] = page_value(m);
          }(),
          ...);
    }
    (std::make_index_sequence<C::N>{});
    return out;
  }
}

}  // namespace kesu::desktop_shell
