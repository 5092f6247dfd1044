// The inspection form of a described value, the one form tools print what a reader read in:
// compact JSON with every member in declaration order (an absent optional member as null, at
// every level), enumerations as their names, a tagged variant as an object whose first member is
// its tag, free-form trees with sorted keys and secret members as the text "<redacted>".
//
//   auto text = json::inspected(*manifest);   // {"schema":1,"id":"a",...,"menu":null}
//
// Like the writers, it refuses a value holding a text that is not UTF-8.
//
// A type whose codec is written by hand (not described) but which has a described equivalent can
// show that one instead: declare `json_inspect_form(const T&)` beside the type (found by argument
// lookup), returning the equivalent.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/secret.h"

namespace kesu::base::json {

inline constexpr std::string_view kRedacted = "<redacted>";

namespace detail {
template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<std::vector<T>> : std::true_type {};
template <class T, std::size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};
template <class T>
struct IsSequence<std::set<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <class T>
concept HasInspectForm = requires(const T& v) {
  json_inspect_form(v);
};
}  // namespace detail

template <class T>
void write_inspected(Writer& w, const T& value);

namespace detail {
template <class T>
void write_inspected_members(Writer& w, const T& record) {
  constexpr auto& desc = Codec<T>::desc;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((w.key(std::get<I>(desc.fields).name),
      write_inspected(w, record.*(std::get<I>(desc.fields).member))),
     ...);
  }
  (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(desc.fields)>>>{});
}
}  // namespace detail

template <class T>
void write_inspected(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, SecretString>) {
    w.value_string(kRedacted);
  } else if constexpr (detail::HasInspectForm<T>) {
    write_inspected(w, json_inspect_form(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value)
      write_inspected(w, *value);
    else
      w.value_null();
  } else if constexpr (detail::IsSequence<T>::value) {
    w.begin_array();
    for (const auto& e : value) write_inspected(w, e);
    w.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : value) {
      w.key(k);
      write_inspected(w, e);
    }
    w.end_object();
  } else if constexpr (DescribedTagged<T>) {
    constexpr auto& desc = Codec<T>::desc;
    w.begin_object();
    w.key(desc.tag);
    w.value_string(desc.tags[value.index()]);
    std::visit(
        [&]<class A>(const A& kind) {
          if constexpr (DescribedRecord<A>) detail::write_inspected_members(w, kind);
        },
        static_cast<const VariantOf<T>&>(value));
    w.end_object();
  } else if constexpr (DescribedRecord<T>) {
    w.begin_object();
    detail::write_inspected_members(w, value);
    w.end_object();
  } else {
    Codec<T>::write(w, value);  // scalars, enumerations, free trees, forms of their own
  }
}

template <class T>
[[nodiscard]] std::expected<std::string, WriteError> inspected(const T& value) {
  Writer w;
  write_inspected(w, value);
  return w.take();
}

}  // namespace kesu::base::json
