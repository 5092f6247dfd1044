// How the kinds of page messages are described: each kind with members is a struct variant of
// Message (message.h), a record read from the message's buffered content in object or array form.
//
//   constexpr auto json_record(json::For<OrbResize>) {
//     return described_kind<OrbResize>("Message::OrbResize", json::field("width", ...), ...);
//   }
//
// An array form that stops before a required member is refused as an invalid length. Its length
// is the number of elements read for most kinds; the plugin-store kinds (plugin and market
// messages) name the position of the first required member missing instead, which differs when
// members with defaults come before it (a plugin_connector_add of two elements: length 5).
#pragma once

#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell::message {

namespace json = kesu::base::json;

template <class T, class... Fs>
constexpr auto described_kind(std::string_view name, Fs... fields) {
  return json::record<T>(name, fields...).struct_variant().short_array_counts_elements();
}

template <class T, class... Fs>
constexpr auto described_store_kind(std::string_view name, Fs... fields) {
  return json::record<T>(name, fields...).struct_variant();
}

}  // namespace kesu::desktop_shell::message
