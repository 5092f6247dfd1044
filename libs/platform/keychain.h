// The user's keychain, reduced to what the system asks of it: generic-password items named by
// a service and an account, which can be looked up, added and deleted.
//
// Results keep the platform's status numbers (0 success, -25300 item not found, -25299
// duplicate item, -36 I/O error, ...) because callers put them into their reason codes, as in
// "keychain_read_failed:-25308". Failures that happen before the platform is asked (a service
// or account the platform cannot turn into a string) are reason codes of their own, such as
// "cf_string_alloc_failed". The caller owns the store and passes it to the code that needs it:
//
//   kesu::platform::keychain::FileKeychain store(data_folder);
//   auto found = store.copy_generic_password(service, account);
//   if (found && found->status == kesu::platform::keychain::kSuccess) use(found->data);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "base/text.h"

namespace kesu::platform::keychain {

using Status = std::int32_t;

inline constexpr Status kSuccess = 0;             // errSecSuccess
inline constexpr Status kIoError = -36;           // errSecIO
inline constexpr Status kDuplicateItem = -25299;  // errSecDuplicateItem
inline constexpr Status kItemNotFound = -25300;   // errSecItemNotFound

// What a successful lookup handed back. A real keychain can succeed without a data object, or
// with a data object that yields no bytes; callers must tell those apart from a stored value.
enum class Returned : std::uint8_t { Data, NoObject, NoBytes };

struct CopyResult {
  Status status = kSuccess;
  Returned returned = Returned::NoObject;
  base::SecretBytes data;  // the item's bytes when status is kSuccess and returned is Data
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Looks up the one generic-password item of (service, account) and returns its data.
  [[nodiscard]] virtual std::expected<CopyResult, std::string> copy_generic_password(
      std::string_view service, std::string_view account) = 0;
  // Adds an item readable after first unlock, on this device only, never synchronised.
  // Returns kDuplicateItem when an item of that name exists; an existing item is never changed.
  [[nodiscard]] virtual std::expected<Status, std::string> add_generic_password(
      std::string_view service, std::string_view account, std::span<const std::uint8_t> data) = 0;
  // Deletes the item; kItemNotFound when there is none.
  [[nodiscard]] virtual std::expected<Status, std::string> delete_generic_password(
      std::string_view service, std::string_view account) = 0;
};

// The platform makes its strings from UTF-8 and refuses other bytes; every store does the same.
// Returns the reason code for a service or account that cannot become a platform string.
[[nodiscard]] inline std::expected<void, std::string> check_item_name(std::string_view service,
                                                                      std::string_view account) {
  if (!base::text::is_valid_utf8(service) || !base::text::is_valid_utf8(account)) {
    return std::unexpected(std::string("cf_string_alloc_failed"));
  }
  return {};
}

}  // namespace kesu::platform::keychain
