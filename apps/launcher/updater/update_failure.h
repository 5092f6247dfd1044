// How the updater's steps fail: with a reason code as the error of a std::expected.
//
//   if (!digest) return fail("update_package_digest_failed");
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kesu::launcher {

// The reason code `code` as the failure of a std::expected<T, std::string>.
[[nodiscard]] inline std::unexpected<std::string> fail(std::string_view code) {
  return std::unexpected(std::string(code));
}

}  // namespace kesu::launcher
