// The key store on Linux, in place of the macOS keychain: one file per item in a private folder.
//
// Linux has no keychain bound to the user's login, so the items are protected only by file
// modes: the folder must be owned by the user with no group or other access (0700), and each
// item is a 0600 file owned by the user. Anything else is refused as an I/O error (-36). The
// first add creates a missing folder (and its missing parents) with mode 0700; a lookup or a
// delete in a missing folder finds no item (-25300).
//
// An item's file name is the hexadecimal SHA-256 of the service's byte length (8 bytes,
// big-endian), the service and the account, so names of any content map to one plain file name.
// An add writes an anonymous file (O_TMPFILE), syncs it and links it to the item's name: the link
// fails with EEXIST when the item exists (duplicate, -25299), so a racing creator or a reader
// never sees a partly written item, and a crash leaves nothing named behind.
//
//   auto folder = kesu::platform::folders::key_store();   // platform/linux/folders.h
//   kesu::platform::keychain::FileKeychain store(*folder);
//   auto found = store.copy_generic_password("com.example.service", "account");
#pragma once

#include <filesystem>

#include "platform/keychain.h"

namespace kesu::platform::keychain {

class FileKeychain final : public Keychain {
 public:
  // The folder is created by the first add; its owner and mode are checked on every operation.
  explicit FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

  [[nodiscard]] std::expected<CopyResult, std::string> copy_generic_password(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<Status, std::string> add_generic_password(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::expected<Status, std::string> delete_generic_password(
      std::string_view service, std::string_view account) override;

  // The file name of an item (64 lower-case hexadecimal digits).
  [[nodiscard]] static std::string item_file_name(std::string_view service,
                                                  std::string_view account);

  // Items larger than this are not read whole (a master key is 32 bytes): a lookup hands back
  // their first kMaxItemBytes + 1 bytes, so their length is still seen to be wrong.
  static constexpr std::size_t kMaxItemBytes = 64 * 1024;

 private:
  std::filesystem::path folder_;
};

}  // namespace kesu::platform::keychain
