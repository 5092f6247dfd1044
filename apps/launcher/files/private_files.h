// The launcher's private state files: every writer and reader of its own files (the enrollment
// record, the children's configuration, the update notice and install intent) goes through
// these primitives. They refuse symbolic links, prepare folders that only the user can enter,
// replace a file atomically through the one atomic writer, and read a bounded file through
// a decode step; what the bytes mean is the caller's business.
//
//   if (auto ok = ensure_owned_private_dir(data_dir); !ok) return ok;
//   Document config = Document::object();
//   config["endpoint"] = "https://api.example/";
//   if (auto ok = write_json_file(data_dir, "device.json", config); !ok) return ok;
//   auto state = read_private_file(data_dir / "enrollment.enc", unseal);   // a Document object
//
// Errors are texts handed on unchanged: a reason code, or a code ending in ":" followed by the
// path ("symlink_refused:"), the writer's or reader's message, or a system error as its
// description and " (os error N)" ("enrollment_stat_failed:No such file or directory (os error
// 2)"). Files are created with mode 0600, prepared folders end with mode 0700, and folders made
// along the way get 0777 less the file-creation mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "launcher/files/document.h"

namespace kesu::launcher {

// The largest file read_private_file accepts.
inline constexpr std::size_t kPrivateFileLimit = 262144;

// Success, or "symlink_refused:" + the path when the path is an existing symbolic link. A
// missing path, any other lstat failure and a path with a NUL byte all pass.
[[nodiscard]] std::expected<void, std::string> refuse_symlink(const std::filesystem::path& path);

// Creates the folder and its parents when missing and leaves it a real folder owned by the
// effective user, mode 0700, with no symbolic link among its direct entries (subfolders are not
// looked into). Codes: "create_dir_failed:", "stat_failed:", "directory_not_regular",
// "directory_owner_mismatch", "chmod_failed:", "readdir_failed:", "dirent_failed:",
// "filetype_failed:", "child_symlink_refused", "symlink_refused:".
[[nodiscard]] std::expected<void, std::string> ensure_owned_private_dir(
    const std::filesystem::path& dir);

// Replaces the file by the bytes through the atomic writer (base/atomic_file.h): a reader sees
// the old or the new content, never a mixture, and a crash at any point (kill -9 included)
// leaves no copy of the content behind. The parent folder is created when missing (its mode is
// left to the caller: call ensure_owned_private_dir first for a private one); the file gets mode
// 0600; the file and the folder's entry are flushed. Codes: "symlink_refused:",
// "missing_parent_directory", "mkdir_failed:", and those of the atomic writer
// ("temp_create_failed:", "temp_write_failed:", "atomic_rename_failed:",
// "directory_sync_failed:", "entropy_unavailable").
[[nodiscard]] std::expected<void, std::string> write_private_file_atomic(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, std::string> write_private_file_atomic(
    const std::filesystem::path& path, std::string_view bytes);

// The value's compact text as dir/name, atomically. "json_encode_failed:" + the writer's
// message when the value holds text that is not UTF-8.
[[nodiscard]] std::expected<void, std::string> write_json_file(const std::filesystem::path& dir,
                                                               std::string_view name,
                                                               const Document& value);

// Turns the plaintext into the bytes to store (the enrollment record's sealing), or an error
// text that is handed on unchanged.
using EncodeStep = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t>)>;
// Turns the stored bytes into the plaintext (the enrollment record's unsealing), or an error
// text that is handed on unchanged.
using DecodeStep =
    std::function<std::expected<base::SecretBytes, std::string>(std::span<const std::uint8_t>)>;

// The object's compact text, passed through `encode`, stored atomically at path. The plaintext
// is wiped on every path. "enrollment_encode_failed:" + the writer's message when the object
// holds text that is not UTF-8.
[[nodiscard]] std::expected<void, std::string> write_private_json_object(
    const std::filesystem::path& path, const DocumentObject& object, const EncodeStep& encode);

// Reads a regular file of at most kPrivateFileLimit bytes without following a link, passes the
// bytes through `decode` and parses the result as one JSON object. The bytes read and decoded
// are wiped. Codes: "symlink_refused:", "enrollment_stat_failed:", "enrollment_file_invalid",
// "enrollment_read_failed:", the decode step's, "enrollment_json_invalid:" + the reader's
// message, "enrollment_not_object".
[[nodiscard]] std::expected<Document, std::string> read_private_file(
    const std::filesystem::path& path, const DecodeStep& decode);

// The decode step of a file stored in the clear.
[[nodiscard]] std::expected<base::SecretBytes, std::string> stored_in_clear(
    std::span<const std::uint8_t> bytes);

// A 32-byte digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string hex_lower_32(std::span<const std::uint8_t, 32> digest);

}  // namespace kesu::launcher
