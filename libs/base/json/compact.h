// A free value as compact JSON text: no white space, object keys in byte order (FreeValue keeps
// its objects sorted), only what JSON requires escaped, invalid UTF-8 in strings replaced by
// U+FFFD. It never fails. What the device agent sends tool results, JSON-RPC messages and its
// diagnostic records as.
//
//   std::string line = kesu::base::json::compact(message);
#pragma once

#include <string>

#include "base/json/value.h"

namespace kesu::base::json {

[[nodiscard]] inline std::string compact(const FreeValue& value) {
  return value.dump(-1, ' ', false, FreeValue::error_handler_t::replace);
}

}  // namespace kesu::base::json
