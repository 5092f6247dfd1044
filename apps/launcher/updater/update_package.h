// The package steps of an update, between the checked manifest and the install: the resumable
// download of the archive into a partial file, the digest of a file, the unpacking of the
// archive into a fresh private folder, and the checks of an unpacked or installed bundle
// against the manifest's file digests and, when the policy asks for it, the code-signature tool.
//
//   std::atomic<bool> cancel{false};
//   auto length = download_update_package(manifest.package_url, manifest.package_bytes,
//                                         folder / "update.partial.zip", cancel);
//   if (!length) return notice("failed", length.error());     // resumed by the next run
//   if (sha256_file_hex(partial) != manifest.package_sha256) ...
//   auto bundle = extract_update_package(folder / "update.app.zip", folder / "extracted");
//   if (auto ok = verify_installed_payload(*bundle, manifest.files); !ok) ...
//   if (auto ok = verify_codesign_if_required(policy, *bundle); !ok) ...
//
// The download keeps the client's connect limit but has no whole-request limit (a package of
// 512 MiB takes as long as the network needs); it ends with "update_network_unavailable" when
// under one byte a second arrives for 60 s. It holds one piece of at most 64 KiB in memory;
// the digest reads in pieces of 64 KiB. Every failure is an update reason code.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "launcher/updater/update_policy.h"
#include "launcher/updater/update_tools.h"

namespace kesu::launcher {

inline constexpr std::size_t kPackagePieceBytes = 65536;
// The unpacked bundle's folder name.
inline constexpr std::string_view kBundleName = "VAXO.app";

// Downloads the package at url into the partial file, resuming from its length with an
// open-ended Range request; gives the partial file's length afterwards (the expected size when
// it is complete already, without a request). The partial file is opened without following a
// link and checked by its descriptor; a new one is created exclusively with mode 0600. An origin
// that answers a resume with 200 (the range ignored) sends the whole package: the partial file
// is started over from that answer, checked like a fresh one. The partial file is
// kept on every failure, except that one longer than the package is deleted (so the next run
// starts over). The cancellation flag is read before the request, before each piece is written
// and at least once a second while waiting for the network. Write-back to the disk starts every
// 8 MiB, and the file is flushed to the disk before the length is given.
// Codes: "update_network_unavailable", "update_http_status_failure" (a proxy refused the tunnel
// with a status), "update_cancelled", "update_reparse_refused" (the partial path is a link or
// not a regular file), "update_partial_size_invalid", "update_http_or_length_refused" (neither
// 206 nor 200 on a resume, not 200 on a fresh start, or a longer body announced than is
// missing),
// "update_range_response_invalid", "update_partial_size_changed",
// "update_download_size_limit_exceeded", "update_local_file_operation_failed".
[[nodiscard]] std::expected<std::uint64_t, std::string> download_update_package(
    std::string_view url, std::uint64_t expected_bytes, const std::filesystem::path& partial,
    const std::atomic<bool>& cancel);

// The SHA-256 of a regular file as 64 lower-case hexadecimal digits; a link at the path is
// followed. "update_local_file_operation_failed" when it cannot be opened or read, or is not a
// regular file (a FIFO would block the reader).
[[nodiscard]] std::expected<std::string, std::string> sha256_file_hex(
    const std::filesystem::path& path);

// Unpacks the zip archive into the destination, which is first emptied (nothing of an earlier
// unpack remains) and left a private folder (mode 0700, created with its parents), and gives
// the path of the unpacked "VAXO.app". The unpacker refuses absolute names, ".." and writing
// through links; afterwards every entry must be a folder, a regular file or a relative link that
// stays inside its top folder (only leading ".." pieces, no more of them than its depth).
// Codes: "update_local_file_operation_failed" (the folder, not a zip archive, the unpacker
// failed or could not start), "update_reparse_refused" (a link leading out, a device, FIFO or
// socket), "update_installed_payload_mismatch" (no "VAXO.app" folder).
[[nodiscard]] std::expected<std::filesystem::path, std::string> extract_update_package(
    const std::filesystem::path& archive, const std::filesystem::path& destination,
    const UpdateTools& tools = {});

// Every listed file of the bundle, in path order, must be a regular file (not a link:
// "update_reparse_refused") with the listed digest (else "update_installed_payload_mismatch").
[[nodiscard]] std::expected<void, std::string> verify_installed_payload(
    const std::filesystem::path& bundle, const std::map<std::string, std::string>& files);

// `codesign --verify --deep --strict --verbose=2 BUNDLE` must succeed
// ("update_codesign_verify_failed"); with a team, `codesign -dvv BUNDLE` must succeed too and
// the first line of its standard error beginning "TeamIdentifier=" must name the team, white
// space around it aside ("update_codesign_team_id_mismatch").
[[nodiscard]] std::expected<void, std::string> verify_codesign(const std::filesystem::path& bundle,
                                                               std::string_view team,
                                                               const UpdateTools& tools = {});

// verify_codesign with the policy's team when the policy requires signing; success otherwise.
[[nodiscard]] std::expected<void, std::string> verify_codesign_if_required(
    const UpdatePolicy& policy, const std::filesystem::path& bundle, const UpdateTools& tools = {});

}  // namespace kesu::launcher
