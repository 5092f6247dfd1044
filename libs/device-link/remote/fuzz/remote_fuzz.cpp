// libFuzzer target for what a remote peer sends (scripts/fuzz remote): its JSON messages (the
// relay handshake, the session's messages, the relay's notices), remote frames opened by a
// session's cipher, and sealed envelopes opened under a master key. Nothing may crash; a
// handshake that reads must write back to a text that reads to the same text, and whatever is
// sealed or framed must open to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/remote/remote.h"
#include "device-link/sealed.h"

namespace protocol = kesu::device_link::protocol;
namespace remote = kesu::device_link::remote;
namespace sealed = kesu::device_link::sealed;

namespace {

struct Session {
  remote::RemoteSessionCipher desktop;
  remote::RemoteSessionCipher peer;
};

// One real handshake for the whole run.
Session& session() {
  static Session s = [] {
    auto desktop = remote::RemoteEphemeralKeypair::generate();
    auto peer = remote::RemoteEphemeralKeypair::generate();
    auto psk = remote::RemotePsk::generate();
    if (!desktop || !peer || !psk) std::abort();
    const auto desktop_point = desktop->public_key();
    const std::vector<std::uint8_t> binding = {'f', 'u', 'z', 'z'};
    auto d = std::move(*desktop).derive_session(peer->public_key(), *psk, binding,
                                                remote::RemoteRole::Desktop);
    auto p =
        std::move(*peer).derive_session(desktop_point, *psk, binding, remote::RemoteRole::Remote);
    if (!d || !p) std::abort();
    return Session{std::move(d->cipher), std::move(p->cipher)};
  }();
  return s;
}

const std::vector<std::uint8_t> kKey(32, 0x5a);
const std::vector<std::uint8_t> kLabel = {'v', 'a', 'x', 'o', '.', 'f', 'u', 'z', 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto message = protocol::RemoteToDesktop::deserialize(bytes)) message->zeroize();
  if (auto handshake = protocol::decode_remote_relay_handshake(text)) {
    auto written = protocol::encode_remote_relay_handshake(*handshake);
    if (!written) std::abort();  // what was read is UTF-8
    auto again = protocol::decode_remote_relay_handshake(written->view());
    if (!again) std::abort();
    auto rewritten = protocol::encode_remote_relay_handshake(*again);
    if (!rewritten || rewritten->view() != written->view()) std::abort();
  }
  (void)protocol::decode_relay_transport_notice(text);

  // Frames and envelopes as they arrive: refused without a crash (no input can forge a tag).
  Session& s = session();
  if (s.desktop.decrypt_frame(bytes)) std::abort();
  if (sealed::unseal_with_key(kKey, kLabel, bytes)) std::abort();

  // The same bytes as a plaintext: sealed and framed, they open unchanged.
  if (size <= remote::kMaxFramePlaintext) {
    auto frame = s.peer.encrypt_frame(bytes);
    if (!frame) std::abort();
    auto opened = s.desktop.decrypt_frame(*frame);
    if (!opened || opened->view() != text) std::abort();
  }
  auto envelope = sealed::seal_with_key(kKey, kLabel, bytes);
  if (!envelope) std::abort();
  auto plain = sealed::unseal_with_key(kKey, kLabel, *envelope);
  if (!plain || plain->view() != text) std::abort();
  return 0;
}
