#include <iostream>
#include <string>

#include "base/base64.h"
#include "commands.h"
#include "device-link/remote/remote.h"

namespace kesu::devlink {

// Both sides of one remote session in this process: the handshake, then frames each way, a
// replayed frame and a tampered one. Succeeds only when both bad frames are refused with
// their display texts and every good frame opens.
int cmd_remote_selftest(Args args) {
  namespace remote = device_link::remote;
  using Kind = remote::RemoteError::Kind;
  if (!args.empty()) return usage("remote-selftest");

  auto psk = remote::RemotePsk::generate();
  auto desktop_pair = remote::RemoteEphemeralKeypair::generate();
  auto remote_pair = remote::RemoteEphemeralKeypair::generate();
  if (!psk || !desktop_pair || !remote_pair) return fail("cannot make the handshake's keys");
  std::string desktop_point = base::base64::encode_url(desktop_pair->public_key());
  std::string remote_point = base::base64::encode_url(remote_pair->public_key());
  const std::string binding = "selftest-session";
  std::vector<std::uint8_t> binding_bytes(binding.begin(), binding.end());
  auto desktop =
      std::move(*desktop_pair)
          .derive_session_b64(remote_point, *psk, binding_bytes, remote::RemoteRole::Desktop);
  auto mobile =
      std::move(*remote_pair)
          .derive_session_b64(desktop_point, *psk, binding_bytes, remote::RemoteRole::Remote);
  if (!desktop) return fail(desktop.error().display());
  if (!mobile) return fail(mobile.error().display());
  std::cout << "sas " << desktop->short_code << '\n';
  bool ok = desktop->short_code == mobile->short_code;
  if (!ok) std::cout << "short codes differ\n";

  int number = 0;
  // Opens one frame and reports it; true when the outcome is the expected one.
  auto report = [&](remote::RemoteSessionCipher& receiver, std::span<const std::uint8_t> frame,
                    std::string_view expected_text, std::optional<Kind> expected_error) {
    auto opened = receiver.decrypt_frame(frame);
    ++number;
    std::cout << "frame " << number << ": "
              << (opened ? std::string("ok") : opened.error().display()) << '\n';
    if (expected_error) return !opened && opened.error().kind() == *expected_error;
    return opened && opened->view() == expected_text;
  };

  auto first = desktop->cipher.encrypt_frame(bytes_of("{\"type\":\"ready\"}"));
  auto reply = mobile->cipher.encrypt_frame(bytes_of("{\"type\":\"hello\"}"));
  auto next = mobile->cipher.encrypt_frame(bytes_of("{\"type\":\"task\"}"));
  if (!first || !reply || !next) return fail("sealing failed");
  std::vector<std::uint8_t> tampered = *next;
  tampered[remote::kFrameHeaderLength] ^= 0x01;

  ok = report(mobile->cipher, *first, "{\"type\":\"ready\"}", std::nullopt) && ok;
  ok = report(desktop->cipher, *reply, "{\"type\":\"hello\"}", std::nullopt) && ok;
  ok = report(desktop->cipher, *reply, "", Kind::Replay) && ok;
  ok = report(desktop->cipher, tampered, "", Kind::DecryptFailed) && ok;
  ok = report(desktop->cipher, *next, "{\"type\":\"task\"}", std::nullopt) && ok;
  std::cout << std::flush;
  return ok ? 0 : 1;
}

}  // namespace kesu::devlink
