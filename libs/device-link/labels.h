// Every fixed label of the system, in one place.
//
// Labels are protocol constants: the mobile peer uses the same key-schedule labels, and every
// program that seals or opens a record kind must use the same associated data. Changing one
// breaks every session or makes every stored envelope of that kind unreadable, so they are
// never built at run time and never duplicated elsewhere.
//
//   auto keys = remote::derive_remote_keys(secret, psk);   // uses kRemoteKeyDesktopToRemote ...
//   sealed::seal_with_key(key, labels::bytes(labels::kRemoteConfigRecord), plaintext);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kesu::device_link::labels {

// HKDF-Expand info labels of the remote session key schedule, one per output (15 bytes each).
inline constexpr std::string_view kRemoteKeyDesktopToRemote = "vaxo-remote-d2r";
inline constexpr std::string_view kRemoteKeyRemoteToDesktop = "vaxo-remote-r2d";
inline constexpr std::string_view kRemoteShortCode = "vaxo-remote-sas";

// Prefix of the text hashed into a reconnect pre-shared key (25 bytes).
inline constexpr std::string_view kRemoteReconnectPsk = "vaxo.remote.reconnect.psk";

// Associated data of the sealed records, one per record kind.
// Remote-control configuration, "remote-control.config.sealed" (29 bytes).
inline constexpr std::string_view kRemoteConfigRecord = "vaxo.remote-control.config.v1";
// Pair ticket, "remote-control.ticket.sealed" (29 bytes).
inline constexpr std::string_view kRemotePairTicketRecord = "vaxo.remote-control.ticket.v1";
// Connector secrets, "connector-secrets.bin" (26 bytes); the plugin's identifier follows directly.
inline constexpr std::string_view kConnectorSecretsRecordPrefix = "vaxo.connector-secrets.v1:";
// Input drafts of the chat window (20 bytes).
inline constexpr std::string_view kDraftsRecord = "vaxo.shell.drafts.v1";
// Enrollment record, "enrollment.enc" (29 bytes).
inline constexpr std::string_view kEnrollmentRecord = "vaxo.enrollment.state.file.v1";

// The bytes of a label, for APIs that take associated data or HKDF info as bytes.
inline std::span<const std::uint8_t> bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

namespace detail {
constexpr bool is_printable_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}
}  // namespace detail

// The lengths are part of the wire and file formats.
static_assert(kRemoteKeyDesktopToRemote.size() == 15 && kRemoteKeyRemoteToDesktop.size() == 15 &&
              kRemoteShortCode.size() == 15);
static_assert(kRemoteKeyDesktopToRemote != kRemoteKeyRemoteToDesktop &&
              kRemoteKeyDesktopToRemote != kRemoteShortCode &&
              kRemoteKeyRemoteToDesktop != kRemoteShortCode);
static_assert(kRemoteReconnectPsk.size() == 25);
static_assert(kRemoteConfigRecord.size() == 29 && kRemotePairTicketRecord.size() == 29 &&
              kRemoteConfigRecord != kRemotePairTicketRecord);
static_assert(kConnectorSecretsRecordPrefix.size() == 26 &&
              kConnectorSecretsRecordPrefix.back() == ':');
static_assert(kDraftsRecord.size() == 20);
static_assert(kEnrollmentRecord.size() == 29 && kEnrollmentRecord != kRemoteConfigRecord &&
              kEnrollmentRecord != kRemotePairTicketRecord);
static_assert(detail::is_printable_ascii(kRemoteKeyDesktopToRemote) &&
              detail::is_printable_ascii(kRemoteKeyRemoteToDesktop) &&
              detail::is_printable_ascii(kRemoteShortCode) &&
              detail::is_printable_ascii(kRemoteReconnectPsk) &&
              detail::is_printable_ascii(kRemoteConfigRecord) &&
              detail::is_printable_ascii(kRemotePairTicketRecord) &&
              detail::is_printable_ascii(kConnectorSecretsRecordPrefix) &&
              detail::is_printable_ascii(kDraftsRecord) &&
              detail::is_printable_ascii(kEnrollmentRecord));

}  // namespace kesu::device_link::labels
