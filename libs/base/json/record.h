// Strict JSON records: describe a record once; the description drives reading (object form and
// array form, from text or from buffered content), the compact writer and the pretty writer.
//
// Describe a record with a constexpr function `json_record(json::For<T>)` next to the type
// (found by argument-dependent lookup). Members are listed in declaration order; defaults are
// the values of a default-constructed T (use default member initialisers):
//
//   struct Connector {
//     std::string transport;
//     std::optional<std::string> url;            // optional: absent or null gives none
//     std::vector<std::string> args;
//     std::uint8_t tint = 40;
//   };
//   constexpr auto json_record(json::For<Connector>) {
//     return json::record<Connector>("Connector",
//         json::field("transport", &Connector::transport),               // required
//         json::field("url", &Connector::url, json::defaulted),           // may end the array form
//         json::field("args", &Connector::args, json::defaulted),
//         json::field("tint", &Connector::tint, json::defaulted | json::null_ok));
//   }
//   auto c = json::read<Connector>(text);           // std::expected<Connector, json::Error>
//   auto compact = json::write(*c);   // {"transport":"stdio","args":[],"tint":40}, or a WriteError
//   auto pretty = json::write_pretty(*c);
//
// Members:
//   - required (the default): absent gives "missing field `x`" (the first missing one in
//     declaration order, when the object closes); in the array form its position must be there.
//   - json::defaulted: absent keeps the default; in the array form it may be left off the end.
//   - std::optional<U> without json::defaulted: absent or null gives none in the object form,
//     but its array position must be filled (null for none).
//   - json::null_ok: null is accepted and keeps the default (std::optional accepts null anyway).
//   - Writing: absent optionals are left out unless the record says .none_as_null() or the
//     member says json::write_null (json::omit_none overrides the record); json::omit_default
//     leaves a member out while it equals its default (a switch written only when set).
// Record options: .ignore_unknown() (unknown members are read and dropped instead of refused),
// .none_as_null(), .struct_variant() (named "struct variant X::Y" in messages),
// .extra_elements_invalid_length() (an element past the last member of the array form is
// "invalid length N, expected M elements in sequence" from text too, not "trailing characters"),
// .short_array_counts_elements() (an array form that stops before a required member names the
// number of elements read as its length, not the member's position).
// Member types: bool, all integer widths (width and sign checked), double, float, std::string,
// SecretString (never echoed in messages, written only with write_secret), std::optional,
// std::vector, std::array (fixed length), std::map<std::string, V> (a repeated key keeps the
// last value), FreeValue (nlohmann::json), described records, enumerations, tagged variants.
//
// Unit enumerations (enum class with values 0..N-1 in declaration order):
//   constexpr auto json_enum(json::For<MouseButton>) {
//     return json::enumeration<MouseButton>("MouseButton", {"left", "right", "middle"});
//   }
// read from a string or a one-member object {"left":null} ({"left":{}} too from buffered
// content, and from text with .accept_empty_payload()); .accept_index() also takes the variant
// index as an unsigned integer (.other_numbers_invalid(): any other number is an invalid value,
// not an invalid type). Written as the plain string.
//
// Messages: errors met while reading the members of a tagged variant (from buffered content)
// carry no position; syntax errors and errors of records read straight from text do.
//
// Internally tagged data enumerations: a type deriving from std::variant whose alternatives are
// described records (made with .struct_variant()) or empty structs (unit variants, which ignore
// other members); deriving gives the description a namespace where lookup finds it:
//   struct Message : std::variant<message::Ready, message::OrbResize> { using variant::variant; };
//   constexpr auto json_tagged(json::For<Message>) {
//     return json::tagged<Message>("Message", "type", {"ready", "orb_resize"});
//   }
// The tag may stand anywhere in the object, or first in the array form; the other members are
// buffered (value.h) and read once the tag is known. Written as {"type":"orb_resize",...}.
// The tag text is compared only with the tags of its length. .big_integers_as_floats() buffers
// whole numbers beyond 64 bits as plain floats (integer members refuse them as an invalid type).
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/secret.h"

namespace kesu::base::json {

// The lookup tag of description functions: json_record, json_enum, json_tagged.
template <class T>
struct For {};

// Member flags.
inline constexpr unsigned required = 0;
inline constexpr unsigned defaulted = 1u << 0;
inline constexpr unsigned null_ok = 1u << 1;
inline constexpr unsigned omit_none = 1u << 2;
inline constexpr unsigned write_null = 1u << 3;
inline constexpr unsigned omit_default = 1u << 4;

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = required) {
  return {name, member, flags};
}

template <class T, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool unknown_ignored = false;
  bool nones_as_null = false;
  bool variant = false;
  bool short_counts_elements = false;
  ExtraElements extra = ExtraElements::trailing_characters;

  constexpr Record ignore_unknown() const {
    Record r = *this;
    r.unknown_ignored = true;
    return r;
  }
  constexpr Record none_as_null() const {
    Record r = *this;
    r.nones_as_null = true;
    return r;
  }
  // An extra element in the array form is an invalid length on every reading path, not the
  // text reader's "trailing characters".
  constexpr Record extra_elements_invalid_length() const {
    Record r = *this;
    r.extra = ExtraElements::invalid_length;
    return r;
  }
  constexpr Record struct_variant() const {
    Record r = *this;
    r.variant = true;
    return r;
  }
  // An array form that ends before a required member is an invalid length giving the number of
  // elements read, not that member's position (the two differ only when a member with a default
  // comes before it).
  constexpr Record short_array_counts_elements() const {
    Record r = *this;
    r.short_counts_elements = true;
    return r;
  }
};

template <class T, class... Fs>
constexpr Record<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Owner, T> && ...), "every field must belong to T");
  static_assert(sizeof...(Fs) <= 64, "a record has at most 64 members");
  return {name, std::tuple<Fs...>(fields...)};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<std::string_view, N> names;
  bool index = false;
  bool empty_payload = false;
  bool numbers_invalid = false;

  constexpr Enumeration accept_index() const {
    Enumeration e = *this;
    e.index = true;
    return e;
  }
  // With accept_index: any number but an index in range (negative, fractional, too large) is an
  // invalid value, not an invalid type.
  constexpr Enumeration other_numbers_invalid() const {
    Enumeration e = *this;
    e.numbers_invalid = true;
    return e;
  }
  constexpr Enumeration accept_empty_payload() const {
    Enumeration e = *this;
    e.empty_payload = true;
    return e;
  }
};

template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view name, const std::string_view (&names)[N]) {
  static_assert(std::is_enum_v<E>);
  Enumeration<E, N> e{name, {}};
  for (std::size_t i = 0; i < N; ++i) e.names[i] = names[i];
  return e;
}

template <class V, std::size_t N>
struct Tagged {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> tags;
  bool index = false;
  bool wide_integers_as_floats = false;

  constexpr Tagged accept_index() const {
    Tagged t = *this;
    t.index = true;
    return t;
  }
  // A whole number beyond both 64-bit ranges is buffered as a plain float, so that integer
  // members refuse it as an invalid type (floating point), not as an invalid value.
  constexpr Tagged big_integers_as_floats() const {
    Tagged t = *this;
    t.wide_integers_as_floats = true;
    return t;
  }
};

namespace detail {
template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
}  // namespace detail
// The std::variant a tagged type is or derives from.
template <class V>
using VariantOf = decltype(detail::variant_base(std::declval<const V&>()));

template <class V, std::size_t N>
constexpr Tagged<V, N> tagged(std::string_view name, std::string_view tag,
                              const std::string_view (&tags)[N]) {
  static_assert(std::variant_size_v<VariantOf<V>> == N,
                "one tag per alternative, in the variant's order");
  Tagged<V, N> t{name, tag, {}};
  for (std::size_t i = 0; i < N; ++i) t.tags[i] = tags[i];
  return t;
}

template <class T>
concept DescribedRecord = requires {
  json_record(For<T>{});
};
template <class T>
concept DescribedEnum = requires {
  json_enum(For<T>{});
};
template <class T>
concept DescribedTagged = requires {
  json_tagged(For<T>{});
};

// Codec<T>: how one type is read and written. Specialisations below; described records,
// enumerations and tagged variants get theirs from their descriptions.
template <class T>
struct Codec;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class S>
bool read_number(S& s, Number& n, std::string_view expecting) {
  if (s.peek() != Kind::number) return s.type_error({expecting});
  return s.number(n);
}

// Reads a variant index given as a number (the reader stands on it): an unsigned integer below
// `count`. A larger one, or a whole number beyond 64 bits, is an invalid value; any other number
// an invalid type ("variant identifier"), or an invalid value when numbers_invalid.
template <class S>
bool read_index(S& s, std::size_t count, const std::string& expecting, bool numbers_invalid,
                std::size_t& index) {
  Number n;
  if (!s.number(n)) return false;
  if (n.type == Number::Type::u64) {
    if (n.u >= count) return s.value_error(n, {expecting});
    index = static_cast<std::size_t>(n.u);
    return true;
  }
  if (auto digits = s.big_integer(); !digits.empty() && (numbers_invalid || digits[0] != '-'))
    return s.value_error_text("integer `" + std::string(digits) + "`", {expecting});
  if (numbers_invalid) return s.value_error(n, {expecting});
  return s.type_error_found(message::found(n), {"variant identifier"});
}

// Finds `key` among `names`; -1 when absent.
template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

}  // namespace detail

// Whether T is a std::optional (an optional member: absent or null gives none).
template <class T>
inline constexpr bool is_optional = detail::IsOptional<T>::value;

// --- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr bool has_secret = false;
  static std::string_view expecting() { return "a boolean"; }
  template <class S>
  static bool read(S& s, bool& out) {
    if (s.peek() != Kind::boolean) return s.type_error({expecting()});
    return s.boolean(out);
  }
  static void write(Writer& w, bool v) { w.value_bool(v); }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Codec<I> {
  static constexpr bool has_secret = false;
  static constexpr std::string_view expecting() {
    if constexpr (std::is_unsigned_v<I>) {
      switch (sizeof(I)) {
        case 1:
          return "u8";
        case 2:
          return "u16";
        case 4:
          return "u32";
        default:
          return "u64";
      }
    } else {
      switch (sizeof(I)) {
        case 1:
          return "i8";
        case 2:
          return "i16";
        case 4:
          return "i32";
        default:
          return "i64";
      }
    }
  }
  template <class S>
  static bool read(S& s, I& out) {
    Number n;
    if (!detail::read_number(s, n, expecting())) return false;
    if (n.type == Number::Type::u64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return s.value_error(n, {expecting()});
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.type == Number::Type::i64) {
      if constexpr (std::is_unsigned_v<I>) {
        if (n.i < 0) return s.value_error(n, {expecting()});
        out = static_cast<I>(n.i);  // "-0" is read as the integer 0
        return true;
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return s.value_error(n, {expecting()});
        out = static_cast<I>(n.i);
        return true;
      }
    }
    // A whole number beyond 64 bits is an integer too large for the width.
    if (auto digits = s.big_integer(); !digits.empty())
      return s.value_error_text("integer `" + std::string(digits) + "`", {expecting()});
    return s.type_error_found(message::found(n), {expecting()});
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.value_u64(v);
    else
      w.value_i64(v);
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr bool has_secret = false;
  static std::string_view expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
  template <class S>
  static bool read(S& s, F& out) {
    Number n;
    if (!detail::read_number(s, n, expecting())) return false;
    // An integer becomes the nearest F directly: through double, a 32-bit member could be
    // rounded twice (2^60 + 2^36 + 1 would become 2^60 instead of 2^60 + 2^37).
    if (n.type == Number::Type::u64) {
      out = static_cast<F>(n.u);
    } else if (n.type == Number::Type::i64) {
      out = static_cast<F>(n.i);
    } else if (auto digits = s.big_integer(); !digits.empty() && sizeof(F) < sizeof(double)) {
      F direct{};
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), direct);
      out = r.ec == std::errc{} ? direct : narrow(n.f);
    } else {
      out = narrow(n.f);
    }
    return true;
  }
  // The nearest F; beyond F's range, infinity of the same sign. A double that F cannot hold has
  // no defined conversion in C++, so the overflow is decided here: from the midpoint between
  // F's largest value and the next power of two on (2^128 - 2^103 for float), rounding to
  // nearest gives infinity.
  static F narrow(double d) {
    if constexpr (sizeof(F) < sizeof(double)) {
      constexpr double kOverflow = 0x1.ffffffp+127;
      static_assert(std::numeric_limits<F>::max_exponent == 128 &&
                    std::numeric_limits<F>::digits == 24);
      if (d >= kOverflow) return std::numeric_limits<F>::infinity();
      if (d <= -kOverflow) return -std::numeric_limits<F>::infinity();
    }
    return static_cast<F>(d);
  }
  static void write(Writer& w, F v) {
    if constexpr (sizeof(F) == sizeof(float))
      w.value_f32(v);  // 1.1f is written 1.1, not as the double it widens to
    else
      w.value_f64(static_cast<double>(v));
  }
};

template <>
struct Codec<std::string> {
  static constexpr bool has_secret = false;
  static std::string_view expecting() { return "a string"; }
  template <class S>
  static bool read(S& s, std::string& out) {
    if (s.peek() != Kind::string) return s.type_error({expecting()});
    std::string_view v;
    if (!s.string(v)) return false;
    out.assign(v);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.value_string(v); }
};

template <>
struct Codec<SecretString> {
  static constexpr bool has_secret = true;
  static std::string_view expecting() { return "a string"; }
  template <class S>
  static bool read(S& s, SecretString& out) {
    if (s.peek() != Kind::string) return s.type_error({expecting(), true});
    return s.secret_string(out);
  }
  static void write(Writer& w, const SecretString& v) { w.value_string(v.view()); }
};

template <>
struct Codec<FreeValue> {
  static constexpr bool has_secret = false;
  static std::string_view expecting() { return "any valid JSON value"; }
  template <class S>
  static bool read(S& s, FreeValue& out) {
    return s.free_value(out);
  }
  static void write(Writer& w, const FreeValue& v) {
    switch (v.type()) {
      case FreeValue::value_t::null:
        w.value_null();
        break;
      case FreeValue::value_t::boolean:
        w.value_bool(v.get<bool>());
        break;
      case FreeValue::value_t::number_unsigned:
        w.value_u64(v.get<std::uint64_t>());
        break;
      case FreeValue::value_t::number_integer:
        w.value_i64(v.get<std::int64_t>());
        break;
      case FreeValue::value_t::number_float:
        w.value_f64(v.get<double>());
        break;
      case FreeValue::value_t::string:
        w.value_string(v.get_ref<const std::string&>());
        break;
      case FreeValue::value_t::array:
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
        break;
      case FreeValue::value_t::object:
        w.begin_object();
        for (const auto& [k, e] : v.items()) {
          w.key(k);
          write(w, e);
        }
        w.end_object();
        break;
      default:
        w.value_null();
        break;
    }
  }
};

// --- containers ------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool has_secret = Codec<T>::has_secret;
  static decltype(auto) expecting() { return Codec<T>::expecting(); }
  template <class S>
  static bool read(S& s, std::optional<T>& out) {
    if (s.peek() == Kind::null) {
      out.reset();
      return s.null();
    }
    return Codec<T>::read(s, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.value_null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool has_secret = Codec<T>::has_secret;
  static std::string_view expecting() { return "a sequence"; }
  template <class S>
  static bool read(S& s, std::vector<T>& out) {
    if (s.peek() != Kind::array) return s.type_error({expecting()});
    if (!s.begin_array()) return false;
    out.clear();
    for (;;) {
      int r = s.next_element();
      if (r < 0) return false;
      if (r == 0) return s.end_array();
      if (!Codec<T>::read(s, out.emplace_back())) return false;
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr bool has_secret = Codec<T>::has_secret;
  static const std::string& expecting() {
    static const std::string text = "an array of length " + std::to_string(N);
    return text;
  }
  template <class S>
  static bool read(S& s, std::array<T, N>& out,
                   ExtraElements extra = ExtraElements::trailing_characters) {
    if (s.peek() != Kind::array) return s.type_error({expecting()});
    if (!s.begin_array()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      int r = s.next_element();
      if (r < 0) return false;
      if (r == 0) {
        s.end_array();
        return s.fail(message::invalid_length(i, expecting()));
      }
      if (!Codec<T>::read(s, out[i])) return false;
    }
    return s.end_record_array(N, extra);
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static constexpr bool has_secret = Codec<V>::has_secret;
  static std::string_view expecting() { return "a map"; }
  template <class S>
  static bool read(S& s, std::map<std::string, V>& out) {
    if (s.peek() != Kind::object) return s.type_error({expecting()});
    if (!s.begin_object()) return false;
    out.clear();
    for (;;) {
      std::string_view k;
      int r = s.next_key(k);
      if (r < 0) return false;
      if (r == 0) return s.end_object();
      std::string key(k);
      V value{};
      if (!s.colon() || !Codec<V>::read(s, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));  // the last of a repeated key wins
    }
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<V>::write(w, e);
    }
    w.end_object();
  }
};

// A set read from a JSON array: repeated elements collapse into one; written in the set's order.
template <class T>
struct Codec<std::set<T>> {
  static constexpr bool has_secret = Codec<T>::has_secret;
  static std::string_view expecting() { return "a sequence"; }
  template <class S>
  static bool read(S& s, std::set<T>& out) {
    std::vector<T> elements;
    if (!Codec<std::vector<T>>::read(s, elements)) return false;
    out = std::set<T>(std::make_move_iterator(elements.begin()),
                      std::make_move_iterator(elements.end()));
    return true;
  }
  static void write(Writer& w, const std::set<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// --- described records -----------------------------------------------------------------------

template <DescribedRecord T>
struct Codec<T> {
  static constexpr auto desc = json_record(For<T>{});
  using Fields = decltype(desc.fields);
  static constexpr std::size_t N = std::tuple_size_v<Fields>;

  static constexpr std::array<std::string_view, N> names =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(desc.fields).name...};
  }
  (std::make_index_sequence<N>{});
  static constexpr std::array<unsigned, N> flags = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<unsigned, N>{std::get<I>(desc.fields).flags...};
  }
  (std::make_index_sequence<N>{});
  static constexpr std::array<bool, N> optional = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, N>{
        detail::IsOptional<typename std::tuple_element_t<I, Fields>::Member>::value...};
  }
  (std::make_index_sequence<N>{});
  static constexpr bool has_secret = []<std::size_t... I>(std::index_sequence<I...>) {
    return (false || ... || Codec<typename std::tuple_element_t<I, Fields>::Member>::has_secret);
  }
  (std::make_index_sequence<N>{});

  static const std::string& expecting() {
    static const std::string text =
        std::string(desc.variant ? "struct variant " : "struct ") + std::string(desc.name);
    return text;
  }
  static const std::string& length_expecting() {
    static const std::string text = message::with_elements(expecting(), N);
    return text;
  }

  template <class S>
  static bool read(S& s, T& out) {
    switch (s.peek()) {
      case Kind::object:
        return read_object(s, out);
      case Kind::array:
        return read_array(s, out);
      default:
        return s.type_error({expecting()});
    }
  }

  template <class S>
  static bool read_object(S& s, T& out) {
    if (!s.begin_object()) return false;
    std::uint64_t seen = 0;
    for (;;) {
      std::string_view key;
      int r = s.next_key(key);
      if (r < 0) return false;
      if (r == 0) break;
      int i = detail::find_name(names, key);
      if (i < 0) {
        if (desc.unknown_ignored) {
          if (!s.colon() || !s.skip_value()) return false;
          continue;
        }
        return s.fail(message::unknown_field(key, names.data(), N));
      }
      std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return s.fail(message::duplicate_field(names[static_cast<std::size_t>(i)]));
      seen |= bit;
      if (!s.colon() || !read_member(s, out, static_cast<std::size_t>(i))) return false;
    }
    s.end_object();
    for (std::size_t i = 0; i < N; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      if ((flags[i] & defaulted) || optional[i]) continue;
      return s.fail(message::missing_field(names[i]));
    }
    return true;
  }

  template <class S>
  static bool read_array(S& s, T& out) {
    if (!s.begin_array()) return false;
    bool ended = false;
    std::size_t read = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!ended) {
        int r = s.next_element();
        if (r < 0) return false;
        ended = r == 0;
      }
      if (ended) {
        if (flags[i] & defaulted) continue;
        s.end_array();
        return s.fail(
            message::invalid_length(desc.short_counts_elements ? read : i, length_expecting()));
      }
      if (!read_member(s, out, i)) return false;
      ++read;
    }
    return s.end_record_array(read, desc.extra);
  }

  template <class S>
  static bool read_member(S& s, T& out, std::size_t i) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((i == I ? (ok = read_one<I>(s, out), true) : false) || ...);
      return ok;
    }
    (std::make_index_sequence<N>{});
  }

  template <std::size_t I, class S>
  static bool read_one(S& s, T& out) {
    const auto& f = std::get<I>(desc.fields);
    using M = typename std::tuple_element_t<I, Fields>::Member;
    if ((f.flags & null_ok) && s.peek() == Kind::null) return s.null();
    return Codec<M>::read(s, out.*(f.member));
  }

  // Writes the members alone, inside an object the caller has opened.
  static void write_members(Writer& w, const T& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_one<I>(w, v), ...);
    }
    (std::make_index_sequence<N>{});
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  template <std::size_t I>
  static void write_one(Writer& w, const T& v) {
    const auto& f = std::get<I>(desc.fields);
    using M = typename std::tuple_element_t<I, Fields>::Member;
    const M& m = v.*(f.member);
    if constexpr (detail::IsOptional<M>::value) {
      bool as_null = (desc.nones_as_null || (f.flags & write_null)) && !(f.flags & omit_none);
      if (!m && !as_null) return;
    }
    if constexpr ((std::get<I>(desc.fields).flags & omit_default) != 0) {
      static const T defaults{};
      if (m == defaults.*(f.member)) return;
    }
    w.key(f.name);
    Codec<M>::write(w, m);
  }
};

// --- enumerations ----------------------------------------------------------------------------

template <DescribedEnum E>
struct Codec<E> {
  static constexpr auto desc = json_enum(For<E>{});
  static constexpr std::size_t N = desc.names.size();
  static constexpr bool has_secret = false;

  static const std::string& index_expecting() {
    static const std::string text = "variant index 0 <= i < " + std::to_string(N);
    return text;
  }

  template <class S>
  static bool lookup(S& s, std::string_view name, E& out) {
    int i = detail::find_name(desc.names, name);
    if (i < 0) return s.fail(message::unknown_variant(name, desc.names.data(), N));
    out = static_cast<E>(i);
    return true;
  }

  template <class S>
  static bool read(S& s, E& out) {
    Kind k = s.peek();
    if (k == Kind::string) {
      std::string_view v;
      return s.string(v) && lookup(s, v, out);
    }
    if (k == Kind::number && desc.index) {
      std::size_t i = 0;
      if (!detail::read_index(s, N, index_expecting(), desc.numbers_invalid, i)) return false;
      out = static_cast<E>(i);
      return true;
    }
    if (k == Kind::object) return read_object(s, out);
    if constexpr (S::buffered) {
      return s.type_error({"string or map"});
    } else {
      if (s.at_end()) return s.fail_eof_value();
      return s.fail_syntax("expected value");
    }
  }

  template <class S>
  static bool read_object(S& s, E& out) {
    if constexpr (S::buffered) {
      if (s.node().count != 1) return s.value_error_text("map", {"map with a single key"});
      if (!s.begin_object()) return false;
      std::string_view key;
      s.next_key(key);
      if (!lookup(s, key, out)) return false;
      if (s.peek() == Kind::null) {
        s.null();
      } else if (s.peek() == Kind::object && s.node().count == 0) {
        s.skip_value();
      } else {
        return s.type_error({"unit"});
      }
      return s.end_object();
    } else {
      if (!s.begin_object()) return false;
      std::string_view key;
      if (!s.enum_key(key) || !lookup(s, key, out) || !s.colon()) return false;
      Kind k = s.peek();
      if (k == Kind::null) {
        if (!s.null()) return false;
      } else if (k == Kind::object && desc.empty_payload && s.object_is_empty()) {
        if (!s.begin_object()) return false;
        std::string_view inner;
        if (s.next_key(inner) < 0) return false;
        s.end_object();
      } else {
        return s.type_error({"unit"});
      }
      return s.enum_end();
    }
  }

  static void write(Writer& w, E v) { w.value_string(desc.names[static_cast<std::size_t>(v)]); }
  static std::string_view name(E v) { return desc.names[static_cast<std::size_t>(v)]; }
};

// --- internally tagged variants --------------------------------------------------------------

template <DescribedTagged V>
struct Codec<V> {
  using Base = VariantOf<V>;
  static constexpr auto desc = json_tagged(For<V>{});
  static constexpr std::size_t N = desc.tags.size();
  template <class A>
  static constexpr bool alternative_has_secret() {
    if constexpr (DescribedRecord<A>)
      return Codec<A>::has_secret;
    else
      return false;
  }
  static constexpr bool has_secret = []<std::size_t... I>(std::index_sequence<I...>) {
    return (false || ... || alternative_has_secret<std::variant_alternative_t<I, Base>>());
  }
  (std::make_index_sequence<N>{});

  static const std::string& expecting() {
    static const std::string text = "internally tagged enum " + std::string(desc.name);
    return text;
  }
  static const std::string& index_expecting() {
    static const std::string text = "variant index 0 <= i < " + std::to_string(N);
    return text;
  }

  // The tags grouped by length: a tag text is compared only with the tags of its own length.
  static constexpr std::size_t kLongest = [] {
    std::size_t m = 0;
    for (auto t : desc.tags) m = t.size() > m ? t.size() : m;
    return m;
  }();
  struct ByLength {
    std::array<std::size_t, N> order{};             // tag indices, shortest tags first
    std::array<std::size_t, kLongest + 2> start{};  // where the tags of each length begin
  };
  static constexpr ByLength by_length = [] {
    ByLength t;
    std::size_t k = 0;
    for (std::size_t length = 0; length <= kLongest; ++length) {
      t.start[length] = k;
      for (std::size_t i = 0; i < N; ++i)
        if (desc.tags[i].size() == length) t.order[k++] = i;
    }
    t.start[kLongest + 1] = k;
    return t;
  }();
  // The index of the tag equal to `text`, or -1.
  static int find_tag(std::string_view text) {
    if (text.size() > kLongest) return -1;
    for (std::size_t k = by_length.start[text.size()]; k < by_length.start[text.size() + 1]; ++k) {
      const std::size_t i = by_length.order[k];
      if (std::char_traits<char>::compare(desc.tags[i].data(), text.data(), text.size()) == 0)
        return static_cast<int>(i);
    }
    return -1;
  }

  // Reads the tag's value (the reader stands on it).
  template <class S>
  static bool read_tag(S& s, std::size_t& index) {
    Kind k = s.peek();
    if (k == Kind::string) {
      std::string_view v;
      if (!s.string(v)) return false;
      int i = find_tag(v);
      if (i < 0) return s.fail(message::unknown_variant(v, desc.tags.data(), N));
      index = static_cast<std::size_t>(i);
      return true;
    }
    if (k == Kind::number && desc.index)
      return detail::read_index(s, N, index_expecting(), false, index);
    return s.type_error({"variant identifier"});
  }

  template <class S>
  static bool read(S& s, V& out) {
    if constexpr (S::buffered) {
      return read_buffered(s, out);
    } else {
      Kind k = s.peek();
      if (k != Kind::object && k != Kind::array) return s.type_error({expecting()});
      // One buffer per thread, reused: buffering in text never nests (what is buffered is read
      // back from content), and the node storage is the costly part of a large message.
      thread_local Content content;
      struct Reset {
        ~Reset() { content.reset(); }
      } reset_after;
      content.clear();
      content.big_integer_digits = !desc.wide_integers_as_floats;
      content.nodes.emplace_back();
      content.nodes[0].kind = k;
      std::size_t index = 0;
      bool have_tag = false;
      std::uint32_t prev = 0, count = 0;
      if (k == Kind::object) {
        if (!s.begin_object()) return false;
        for (;;) {
          std::string_view key;
          int r = s.next_key(key);
          if (r < 0) return false;
          if (r == 0) break;
          if (key == desc.tag) {
            if (have_tag) return s.fail(message::duplicate_field(desc.tag));
            if (!s.colon() || !read_tag(s, index)) return false;
            have_tag = true;
            continue;
          }
          std::string_view kept = s.in_scratch(key) ? content.keep(key) : key;
          std::uint32_t child;
          if (!s.colon() || !s.buffer_value(content, child)) return false;
          content.nodes[child].key = kept;
          if (prev) content.nodes[prev].next = child;
          prev = child;
          ++count;
        }
        s.end_object();
        if (!have_tag) return s.fail(message::missing_field(desc.tag));
      } else {
        if (!s.begin_array()) return false;
        int r = s.next_element();
        if (r < 0) return false;
        if (r == 0) {
          s.end_array();
          return s.fail(message::missing_field(desc.tag));
        }
        if (!read_tag(s, index)) return false;
        for (;;) {
          r = s.next_element();
          if (r < 0) return false;
          if (r == 0) break;
          std::uint32_t child;
          if (!s.buffer_value(content, child)) return false;
          if (prev) content.nodes[prev].next = child;
          prev = child;
          ++count;
        }
        s.end_array();
      }
      content.nodes[0].count = count;
      ContentReader c(content, 0);
      c.redact = s.redact;
      // The members are read from buffered content, where no position exists: positions belong
      // to syntax errors of the text.
      if (!read_alternative(c, out, index)) return s.fail_unpositioned(c.take_error().message);
      return true;
    }
  }

  template <class S>
  static bool read_buffered(S& s, V& out) {
    Kind k = s.peek();
    if (k != Kind::object && k != Kind::array) return s.type_error({expecting()});
    const std::uint32_t container = s.position();
    const ContentNode& node = s.node();
    std::size_t index = 0;
    std::uint32_t tag_node = 0;
    if (k == Kind::object) {
      // Find the tag among the members; a second one is refused.
      s.begin_object();
      std::string_view key;
      while (s.next_key(key) == 1) {
        if (key == desc.tag) {
          if (tag_node) return s.fail(message::duplicate_field(desc.tag));
          tag_node = s.position();
          if (!read_tag(s, index)) return false;
        } else {
          s.skip_value();
        }
      }
      s.end_object();
      if (!tag_node) return s.fail(message::missing_field(desc.tag));
    } else {
      if (node.count == 0) return s.fail(message::missing_field(desc.tag));
      s.begin_array();
      s.next_element();
      tag_node = s.position();
      if (!read_tag(s, index)) return false;
      while (s.next_element() == 1) s.skip_value();
      s.end_array();
    }
    // Read the alternative from the same container, the tag left out.
    ContentReader again = s.at(container);
    again.redact = s.redact;
    again.exclude_on_enter(tag_node);
    if (!read_alternative(again, out, index)) return s.fail(again.take_error().message);
    return true;
  }

  template <class S>
  static bool read_alternative(S& s, V& out, std::size_t index) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((index == I ? (ok = read_as<I>(s, out), true) : false) || ...);
      return ok;
    }
    (std::make_index_sequence<N>{});
  }

  template <std::size_t I, class S>
  static bool read_as(S& s, V& out) {
    using A = std::variant_alternative_t<I, Base>;
    A& a = static_cast<Base&>(out).template emplace<I>();
    if constexpr (DescribedRecord<A>) {
      return Codec<A>::read(s, a);
    } else {
      // A unit variant: other members are ignored; the array form must be empty. An alternative
      // with members whose description lookup cannot find would lose them all here.
      static_assert(std::is_empty_v<A>,
                    "a tagged variant's alternative with members needs a description that "
                    "argument lookup finds (declare it in the alternative's namespace)");
      if (s.peek() == Kind::object) return s.skip_value();
      s.begin_array();
      return s.end_record_array(0);
    }
  }

  static void write(Writer& w, const V& v) {
    std::visit(
        [&]<class A>(const A& a) {
          w.begin_object();
          w.key(desc.tag);
          w.value_string(desc.tags[v.index()]);
          if constexpr (DescribedRecord<A>) Codec<A>::write_members(w, a);
          w.end_object();
        },
        static_cast<const Base&>(v));
  }
  static std::string_view tag(const V& v) { return desc.tags[v.index()]; }
};

// --- entry points ----------------------------------------------------------------------------

// Reads one T from the whole text: white space around it, nothing else.
template <class T>
[[nodiscard]] std::expected<T, Error> read(std::string_view text) {
  TextReader r(text);
  r.redact = Codec<T>::has_secret;
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

// Reads one T from buffered content (node `root` of `content`). Messages carry no position.
template <class T>
[[nodiscard]] std::expected<T, Error> read(const Content& content, std::uint32_t root) {
  ContentReader r(content, root);
  r.redact = Codec<T>::has_secret;
  T out{};
  if (!Codec<T>::read(r, out)) return std::unexpected(r.take_error());
  return out;
}

// Compact text, or WriteError::InvalidUtf8 when a string of the value is not UTF-8. Records
// holding secrets must use write_secret().
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> write(const T& value) {
  static_assert(!Codec<T>::has_secret, "a record holding a secret is written with write_secret()");
  Writer w(Style::compact);
  Codec<T>::write(w, value);
  return w.take();
}

// Pretty text (two spaces per level, no final line feed).
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> write_pretty(const T& value) {
  static_assert(!Codec<T>::has_secret, "a record holding a secret is written with write_secret()");
  Writer w(Style::pretty);
  Codec<T>::write(w, value);
  return w.take();
}

// Compact text into a wiped buffer, for records that hold secrets.
template <class T>
[[nodiscard]] std::expected<SecretString, WriteError> write_secret(const T& value,
                                                                   Style style = Style::compact) {
  Writer w(style, Secrecy::wipe);
  Codec<T>::write(w, value);
  return w.take_secret();
}

// Writes one member `key` with `value` into the object the writer has open.
template <class T>
void write_member(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  Codec<T>::write(w, value);
}

}  // namespace kesu::base::json
