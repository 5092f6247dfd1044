// Input drafts: the chat page's unsent input, kept sealed on disk so that it survives a restart
// of the shell. One draft per binding of service endpoint and device id, in the private folder
// "private-drafts" of the device's profile folder, sealed under the drafts master key of the key
// store.
//
//   auto store = open_draft_store(keychain, profile_dir, config.endpoint, config.device_id);
//   if (!store) run_without_drafts();            // "draft_security_unavailable",
//   "draft_unavailable" bool saved = save_input_draft(text, *store);  // the page's draft_status
//   auto draft = load_input_draft(*store);        // a text, none, or a reason code
//
// The draft file is "draft-" + 16 hexadecimal digits (FNV-1a of the binding prefix) + ".enc"; its
// envelope's plaintext is the binding prefix followed by the text, so a draft of another binding
// never reads as this one's. The folder must stay 0700 and the file 0600, both ours and neither a
// symbolic link: every operation checks them again. Texts and keys live in wiping buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "platform/keychain.h"

namespace kesu::desktop_shell {

inline constexpr std::string_view kDraftsFolderName = "private-drafts";
inline constexpr std::size_t kMaxDraftTextBytes = 1'048'576;
inline constexpr std::size_t kMaxDraftBindingBytes = 16'384;  // endpoint and device id, each
inline constexpr std::uint64_t kMaxDraftFileBytes = 1'114'112;

// Made by open_draft_store; read-only afterwards, so one store may serve every thread.
struct DraftStore {
  std::filesystem::path drafts_dir;  // the profile folder's "private-drafts"
  std::filesystem::path draft_file;  // this binding's draft in it
  std::string binding_prefix;        // the bytes every draft plaintext of the binding begins with
  base::SecretBytes key;             // the drafts master key
};

// Opens the store: the drafts key (created on first use), the drafts folder (created 0700 one
// level below the existing profile folder when missing) and the draft file's name. Codes:
// "draft_security_unavailable" (key store trouble, or a folder or file that fails its check),
// "draft_unavailable" (an endpoint or device id longer than 16,384 bytes or holding a NUL byte).
[[nodiscard]] std::expected<DraftStore, std::string> open_draft_store(
    platform::keychain::Keychain& keychain, const std::filesystem::path& profile_dir,
    std::string_view endpoint, std::string_view device_id);

// Seals the text and puts it in place of the draft through a new temporary file and a rename.
// True exactly when the new draft is in place and passed its checks; false for a text over
// 1,048,576 bytes or holding a NUL byte, and on every folder, sealing or write failure (the
// previous draft then stays and the temporary file is removed).
[[nodiscard]] bool save_input_draft(std::string_view text, const DraftStore& store);

// The stored text (possibly empty), none when no draft is stored, or a code:
// "draft_security_unavailable" (the folder or the file fails its check), "draft_unavailable"
// (too large, unreadable, not opening, another binding's, not UTF-8 or holding a NUL byte).
// Nothing is deleted on failure.
[[nodiscard]] std::expected<std::optional<base::SecretString>, std::string> load_input_draft(
    const DraftStore& store);

// The path checks; each gives "draft_security_unavailable" on failure.
// An absolute path whose own entry is missing or no symbolic link (a failing lookup fails).
[[nodiscard]] std::expected<void, std::string> check_draft_path(const std::filesystem::path& path);
// That, and a directory of mode 0700 (special bits aside) owned by the effective user.
[[nodiscard]] std::expected<void, std::string> check_draft_dir(const std::filesystem::path& path);
// That, and a regular file of mode 0600 (special bits aside) owned by the effective user.
[[nodiscard]] std::expected<void, std::string> check_draft_file(const std::filesystem::path& path);

// "VAXO-DRAFT-1", a NUL byte, then the endpoint and the device id, each after its length as
// 4 bytes little-endian; "draft_unavailable" for a value over 16,384 bytes or holding a NUL byte.
[[nodiscard]] std::expected<std::string, std::string> draft_binding_prefix(
    std::string_view endpoint, std::string_view device_id);
// "draft-" + the 64-bit FNV-1a of the prefix as 16 lower-case hexadecimal digits + ".enc".
[[nodiscard]] std::string draft_file_name(std::string_view binding_prefix);

}  // namespace kesu::desktop_shell
