// The shell's side of the launcher's session socket: every request opens a new connection,
// checks that the socket lies in a private folder of ours and that the process serving it is our
// parent running the launcher executable beside us (with the content it had at start-up), sends
// one framed JSON request and reads one framed JSON reply.
//
//   auto session = LauncherSession{.socket_path = ..., .nonce = ..., .launcher_path = real,
//                                  .launcher_fingerprint = *executable_fingerprint(real)};
//   auto reply = session_request(session, {{"nonce", ...}, {"operation", "account_status"}, ...});
//   if (!reply) log(reply.error());   // "session_parent_mismatch", "invalid_session_reply", ...
//
// A frame is a 32-bit little-endian length and that many bytes of JSON; a reply must be 2 to
// 32768 bytes long. Reads block without a time-out: callers run on threads of their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/secret.h"

namespace kesu::desktop_shell::session {

// The SHA-256 digest of an executable's content.
using ExecutableFingerprint = std::array<std::uint8_t, 32>;

struct LauncherSession {
  std::filesystem::path socket_path;
  // Shared by the copies every thread holds; wiped when the last goes.
  std::shared_ptr<const base::SecretString> nonce;
  std::filesystem::path launcher_path;  // real path of VaxoLauncher beside the shell
  ExecutableFingerprint launcher_fingerprint{};
};

inline constexpr std::size_t kMinReplyBytes = 2;
inline constexpr std::size_t kMaxReplyBytes = 32768;

// A connected stream socket to the verified launcher, or "session_owner_unavailable" /
// "session_parent_mismatch".
[[nodiscard]] std::expected<base::UniqueFd, std::string> session_connect(
    const LauncherSession& session);

// One request on a new connection, closed before returning: the reply as any JSON value, or
// "session_owner_unavailable", "session_parent_mismatch", "invalid_session_request",
// "invalid_session_reply".
[[nodiscard]] std::expected<nlohmann::json, std::string> session_request(
    const LauncherSession& session, const nlohmann::json& request);

// What the request threads reach the launcher through: a way to open a connection (the verified
// one of session_connect in the shell, a plain one to a socket of their own in tests) and the
// nonce every request carries.
struct SessionClient {
  std::function<std::expected<base::UniqueFd, std::string>()> connect;
  std::shared_ptr<const base::SecretString> nonce;
};

// The client over session_connect of a copy of the session.
[[nodiscard]] SessionClient session_client(const LauncherSession& session);

// session_request over the client's connection.
[[nodiscard]] std::expected<nlohmann::json, std::string> client_request(
    const SessionClient& client, const nlohmann::json& request);

// One frame: the 4-byte little-endian length, then the bytes; false when the write fails.
[[nodiscard]] bool send_frame(int fd, std::string_view bytes);

// One frame whose announced length lies in [min, max]: its bytes, wiped when released;
// "invalid_session_reply" for a length outside, "session_owner_unavailable" when the
// connection fails or ends first.
[[nodiscard]] std::expected<base::SecretBytes, std::string> read_frame(int fd, std::size_t min,
                                                                       std::size_t max);

// The digest of the file the path resolves to, or "session_parent_mismatch". The entry added
// last is remembered by its file stamp (device, mode, link count, inode, size, modification
// time), so an unchanged launcher is hashed once.
[[nodiscard]] std::expected<ExecutableFingerprint, std::string> executable_fingerprint(
    const std::filesystem::path& path);

// True exactly for "authorize_device" and "enroll".
[[nodiscard]] bool operation_requires_consent(std::string_view operation);

}  // namespace kesu::desktop_shell::session
