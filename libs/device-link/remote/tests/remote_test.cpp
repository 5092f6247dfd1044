#include "device-link/remote/remote.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"

namespace kesu::device_link::remote {

void PrintTo(const RemoteError& e, std::ostream* os) {
  *os << e.display();
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = RemoteError::Kind;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes hex(std::string_view s) {
  return *base::hex::decode(s);
}
base::SecretBytes secret(std::uint8_t fill) {
  return base::SecretBytes::from(Bytes(32, fill));
}

TEST(RemoteError, DisplayTexts) {
  const std::pair<Kind, std::string_view> table[] = {
      {Kind::EntropyUnavailable, "system entropy unavailable"},
      {Kind::InvalidPublicKey, "invalid P-256 public key encoding or format"},
      {Kind::InvalidPsk, "invalid pre-shared key encoding or length"},
      {Kind::KeyAgreement, "ECDH key agreement failed"},
      {Kind::KeyDerivation, "HKDF key derivation failed"},
      {Kind::SequenceExhausted, "frame sequence number exhausted"},
      {Kind::InvalidFrame, "remote frame magic or length invalid"},
      {Kind::FrameTooLarge, "remote frame exceeds maximum allowed size"},
      {Kind::DirectionMismatch, "remote frame direction byte mismatch"},
      {Kind::Replay, "remote frame sequence replay or non-monotonic"},
      {Kind::EncryptFailed, "AEAD encryption failed"},
      {Kind::DecryptFailed, "AEAD authentication or decryption failed"},
      {Kind::InvalidPayload, "invalid remote wire message payload"},
      {Kind::InvalidDeviceSlug, "invalid device slug"},
      {Kind::InvalidPairingUrl, "invalid pairing URL or fragment"},
  };
  for (auto [kind, text] : table) EXPECT_EQ(RemoteError(kind).display(), text);
  EXPECT_EQ(RemoteError::sealed_state("keychain_key_missing").display(),
            "sealed remote state operation failed: keychain_key_missing");
  EXPECT_NE(RemoteError::sealed_state("a"), RemoteError::sealed_state("b"));
}

TEST(ShortCode, Format) {
  const std::pair<std::array<std::uint8_t, 4>, std::string_view> table[] = {
      {{0x00, 0x01, 0xE2, 0x40}, "123-456"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967-295"},
      {{0x00, 0x00, 0x00, 0x07}, "000-007"},
  };
  for (const auto& [c, text] : table) EXPECT_EQ(short_code_text(c), text);
}

// Values computed independently with Node's crypto.hkdfSync and the same labels.
TEST(KeySchedule, KnownAnswer) {
  Bytes shared(32);
  for (std::size_t i = 0; i < 32; ++i) shared[i] = static_cast<std::uint8_t>(i + 1);
  auto psk = RemotePsk::from_bytes(hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
  ASSERT_TRUE(psk);
  auto keys = derive_remote_keys(shared, *psk);
  ASSERT_TRUE(keys);
  EXPECT_EQ(base::hex::encode(keys->key_role0.span()),
            "2065f825c367420dfa9d973fa42c5c84222e70f2ed66791fd800ada113692a1c");
  EXPECT_EQ(base::hex::encode(keys->key_role1.span()),
            "1129e51f0fbb0938456811af5d9db4dc9ee6ee23efbd0211d35c78062ea62ac9");
  EXPECT_EQ(keys->short_code, "785-800");
  EXPECT_EQ(derive_remote_keys({}, *psk).error(), Kind::KeyDerivation);
}

// Only a handshake makes a cipher: raw keys never do (outside the named test seam), and a cipher
// is never copied, so no two ciphers share keys, role and sequence.
static_assert(!std::is_constructible_v<RemoteSessionCipher, std::vector<std::uint8_t>,
                                       base::SecretBytes, base::SecretBytes, RemoteRole>);
static_assert(
    !std::is_constructible_v<RemoteSessionCipher, std::vector<std::uint8_t>, base::SecretBytes,
                             base::SecretBytes, RemoteRole, std::uint64_t, std::uint64_t>);
static_assert(!std::is_copy_constructible_v<RemoteSessionCipher>);

// A desktop and a remote peer that completed one handshake.
struct Pair {
  RemoteSessionCipher desktop;
  RemoteSessionCipher remote;
};

Pair handshake(std::string_view binding = "session-1") {
  auto d = RemoteEphemeralKeypair::generate();
  auto r = RemoteEphemeralKeypair::generate();
  auto psk = RemotePsk::generate();
  EXPECT_TRUE(d && r && psk);
  std::string d_text = base::base64::encode_url(d->public_key());
  std::string r_text = base::base64::encode_url(r->public_key());
  EXPECT_EQ(d_text.size(), kPublicKeyTextLength);
  auto ds = std::move(*d).derive_session_b64(r_text, *psk, bytes_of(binding), RemoteRole::Desktop);
  auto rs = std::move(*r).derive_session_b64(d_text, *psk, bytes_of(binding), RemoteRole::Remote);
  EXPECT_TRUE(ds && rs);
  EXPECT_EQ(ds->short_code, rs->short_code);
  EXPECT_EQ(ds->short_code.size(), 7u);
  return Pair{std::move(ds->cipher), std::move(rs->cipher)};
}

TEST(Handshake, BothSidesAgreeAndTalk) {
  auto [desktop, remote] = handshake();
  auto to_remote = desktop.encrypt_frame(bytes_of("{\"type\":\"frame\"}"));
  ASSERT_TRUE(to_remote);
  auto got = remote.decrypt_frame(*to_remote);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->view(), "{\"type\":\"frame\"}");
  auto to_desktop = remote.encrypt_frame(bytes_of("hello"));
  ASSERT_TRUE(to_desktop);
  EXPECT_EQ((*to_desktop)[8], 2);
  ASSERT_TRUE(desktop.decrypt_frame(*to_desktop));
}

TEST(Handshake, PskWipedInPlaceOnceTheKeysExist) {
  auto d = RemoteEphemeralKeypair::generate();
  auto r = RemoteEphemeralKeypair::generate();
  auto psk = RemotePsk::generate();
  ASSERT_TRUE(d && r && psk);
  const auto* buffer = psk->bytes().data();
  auto derived = std::move(*d).derive_session_b64(base::base64::encode_url(r->public_key()), *psk,
                                                  bytes_of("s"), RemoteRole::Desktop);
  ASSERT_TRUE(derived);
  psk->wipe();
  ASSERT_EQ(psk->bytes().data(), buffer);  // the same buffer, not a fresh one
  ASSERT_EQ(psk->bytes().size(), RemotePsk::kLength);
  for (auto byte : psk->bytes()) EXPECT_EQ(byte, 0);
}

TEST(Handshake, DifferentPskGivesDifferentKeys) {
  auto d = RemoteEphemeralKeypair::generate();
  auto r = RemoteEphemeralKeypair::generate();
  auto p1 = RemotePsk::generate();
  auto p2 = RemotePsk::generate();
  auto d_point = d->public_key();
  auto ds = std::move(*d).derive_session(r->public_key(), *p1, {}, RemoteRole::Desktop);
  auto rs = std::move(*r).derive_session(d_point, *p2, {}, RemoteRole::Remote);
  ASSERT_TRUE(ds && rs);
  auto frame = ds->cipher.encrypt_frame(bytes_of("x"));
  EXPECT_EQ(rs->cipher.decrypt_frame(*frame).error(), Kind::DecryptFailed);
}

TEST(PublicKey, DecodingRefusesWrongForms) {
  auto pair = RemoteEphemeralKeypair::generate();
  ASSERT_TRUE(pair);
  const auto& point = pair->public_key();
  EXPECT_EQ(point[0], 0x04);
  std::string good = base::base64::encode_url(point);
  ASSERT_TRUE(decode_p256_public_key(good));
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  Bytes prefix02(point.begin(), point.end());
  prefix02[0] = 0x02;
  const std::string refused[] = {
      good + "=",
      base::base64::encode_standard(point),  // padded standard alphabet
      base::base64::encode_url(Bytes(point.begin(), point.end() - 1)),
      base::base64::encode_url([&] {
        Bytes b(point.begin(), point.end());
        b.push_back(0);
        return b;
      }()),
      base::base64::encode_url(compressed),
      base::base64::encode_url(prefix02),
      "",
  };
  for (const auto& text : refused)
    EXPECT_EQ(decode_p256_public_key(text).error(), Kind::InvalidPublicKey) << text;
}

TEST(PublicKey, PointOffTheCurveFailsAgreement) {
  PublicKey off{};
  off[0] = 0x04;
  off[32] = 1;  // x = 1, y = 1 is not on P-256
  off[64] = 1;
  auto text = base::base64::encode_url(off);
  ASSERT_TRUE(decode_p256_public_key(text));
  auto psk = RemotePsk::generate();
  auto pair = RemoteEphemeralKeypair::generate();
  EXPECT_EQ(std::move(*pair).derive_session_b64(text, *psk, {}, RemoteRole::Desktop).error(),
            Kind::KeyAgreement);
  auto other = RemoteEphemeralKeypair::generate();
  EXPECT_EQ(std::move(*other).derive_session(Bytes(64, 4), *psk, {}, RemoteRole::Desktop).error(),
            Kind::InvalidPublicKey);
}

// ---- frames ----

TEST(Frames, EmptyPlaintextAndHeaderLayout) {
  auto [desktop, remote] = handshake();
  auto frame = desktop.encrypt_frame({});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 33u);
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 8), "VAXOREM1");
  EXPECT_EQ((*frame)[8], 1);  // direction of the desktop
  EXPECT_EQ(Bytes(frame->begin() + 9, frame->begin() + 17), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  Bytes short_one(frame->begin(), frame->end() - 1);
  EXPECT_EQ(remote.decrypt_frame(short_one).error(), Kind::InvalidFrame);
  auto opened = remote.decrypt_frame(*frame);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Frames, SizeLimit) {
  auto [desktop, remote] = handshake();
  Bytes largest(kMaxFramePlaintext, 0x61);
  auto frame = desktop.encrypt_frame(largest);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 2'097'152u);
  auto opened = remote.decrypt_frame(*frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), kMaxFramePlaintext);

  largest.push_back(0x61);
  EXPECT_EQ(desktop.encrypt_frame(largest).error(), Kind::FrameTooLarge);
  EXPECT_EQ(desktop.next_send_sequence(), 2u);  // the refused seal used no sequence

  Bytes oversized(2'097'153, 0);  // no magic at all: the size is checked first
  EXPECT_EQ(remote.decrypt_frame(oversized).error(), Kind::FrameTooLarge);
}

TEST(Frames, OwnFramesLoopedBackAreRefused) {
  auto [desktop, remote] = handshake();
  auto frame = desktop.encrypt_frame(bytes_of("x"));
  EXPECT_EQ(desktop.decrypt_frame(*frame).error(), Kind::DirectionMismatch);
  auto back = remote.encrypt_frame(bytes_of("y"));
  EXPECT_EQ(remote.decrypt_frame(*back).error(), Kind::DirectionMismatch);
}

TEST(Frames, ReplayWindow) {
  // Ciphers built from fixed keys so a sender can start at any sequence.
  auto sender_at = [](std::uint64_t next) {
    return RemoteSessionCipher::for_testing_from_keys(bytes_of("s"), secret(1), secret(2),
                                                      RemoteRole::Remote, next);
  };
  auto desktop = RemoteSessionCipher::for_testing_from_keys(bytes_of("s"), secret(1), secret(2),
                                                            RemoteRole::Desktop);
  auto frame_at = [&](std::uint64_t seq) { return *sender_at(seq).encrypt_frame(bytes_of("m")); };

  struct Step {
    std::uint64_t sequence;
    bool accepted;
  };
  const Step steps[] = {{0, false}, {1, true},  {2, true}, {5, true},
                        {4, false}, {5, false}, {6, true}, {0, false}};
  for (auto [seq, accepted] : steps) {
    auto r = desktop.decrypt_frame(frame_at(seq));
    if (accepted) {
      EXPECT_TRUE(r) << "sequence " << seq;
    } else {
      EXPECT_EQ(r.error(), Kind::Replay) << "sequence " << seq;
    }
  }
  EXPECT_EQ(desktop.last_accepted_sequence(), 6u);
}

TEST(Frames, FailedTagLeavesTheWindowAlone) {
  auto [desktop, remote] = handshake();
  auto frame = remote.encrypt_frame(bytes_of("payload"));
  ASSERT_TRUE(frame);
  Bytes forged = *frame;
  forged.back() ^= 0x80;
  EXPECT_EQ(desktop.decrypt_frame(forged).error(), Kind::DecryptFailed);
  EXPECT_EQ(desktop.last_accepted_sequence(), 0u);
  EXPECT_TRUE(desktop.decrypt_frame(*frame));
  EXPECT_EQ(desktop.last_accepted_sequence(), 1u);
}

TEST(Frames, TamperingIsDetected) {
  auto [desktop, remote] = handshake();
  auto frame = remote.encrypt_frame(bytes_of("some message"));
  ASSERT_TRUE(frame);
  struct Case {
    const char* name;
    std::size_t index;
    std::uint8_t flip;
    Kind expected;
  };
  const Case cases[] = {
      {"magic", 0, 0x01, Kind::InvalidFrame},
      {"direction", 8, 0x03, Kind::DirectionMismatch},  // 2 becomes 1
      {"sequence raised", 16, 0x02, Kind::DecryptFailed},
      {"high sequence byte", 9, 0x80, Kind::DecryptFailed},
      {"ciphertext", 17, 0x01, Kind::DecryptFailed},
      {"last ciphertext byte", frame->size() - 17, 0x10, Kind::DecryptFailed},
      {"tag", frame->size() - 1, 0x01, Kind::DecryptFailed},
  };
  for (const auto& c : cases) {
    Bytes altered = *frame;
    altered[c.index] ^= c.flip;
    EXPECT_EQ(desktop.decrypt_frame(altered).error(), c.expected) << c.name;
  }
  // The same keys under another session's binding.
  auto elsewhere = RemoteSessionCipher::for_testing_from_keys(bytes_of("session-2"), secret(1),
                                                              secret(2), RemoteRole::Desktop);
  auto sender = RemoteSessionCipher::for_testing_from_keys(bytes_of("session-1"), secret(1),
                                                           secret(2), RemoteRole::Remote);
  EXPECT_EQ(elsewhere.decrypt_frame(*sender.encrypt_frame(bytes_of("m"))).error(),
            Kind::DecryptFailed);
  // Nothing above moved the window: the genuine frame still opens.
  EXPECT_TRUE(desktop.decrypt_frame(*frame));
}

TEST(Frames, SequenceExhaustion) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto desktop = RemoteSessionCipher::for_testing_from_keys(bytes_of("s"), secret(1), secret(2),
                                                            RemoteRole::Desktop, kMax - 1);
  auto remote = RemoteSessionCipher::for_testing_from_keys(bytes_of("s"), secret(1), secret(2),
                                                           RemoteRole::Remote, 1, kMax - 2);
  auto last = desktop.encrypt_frame(bytes_of("last"));
  ASSERT_TRUE(last);
  EXPECT_TRUE(remote.decrypt_frame(*last));  // sequence 2^64 - 2 is the largest ever sent
  EXPECT_EQ(desktop.encrypt_frame(bytes_of("more")).error(), Kind::SequenceExhausted);
  EXPECT_EQ(desktop.next_send_sequence(), kMax);
}

TEST(Frames, AadIsHeaderThenBinding) {
  std::array<std::uint8_t, 17> header{};
  header[0] = 'V';
  header[16] = 9;
  auto aad = build_frame_aad(header, bytes_of("sid"));
  ASSERT_EQ(aad.size(), 20u);
  EXPECT_EQ(aad[16], 9);
  EXPECT_EQ(std::string(aad.begin() + 17, aad.end()), "sid");
}

// ---- secrets of pairing and reconnect ----

TEST(Secrets, PskAndPairedToken) {
  auto a = RemotePsk::generate();
  auto b = RemotePsk::generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes().size(), 16u);
  EXPECT_FALSE(base::constant_time_equal(a->bytes(), b->bytes()));
  EXPECT_EQ(RemotePsk::from_bytes(Bytes(15)).error(), Kind::InvalidPsk);
  EXPECT_EQ(RemotePsk::from_bytes(Bytes(17)).error(), Kind::InvalidPsk);

  auto token = generate_paired_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), kPairedTokenLength);
  auto raw = base::base64::decode_url(token->view());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
}

TEST(Secrets, ReconnectPsk) {
  std::string token;
  for (int i = 0; i < 32; ++i) token += "ab";
  // Computed independently with Node: sha256("<label>:<digest>:sess-1:nonce_0123456789")[0..16].
  auto psk = derive_reconnect_psk(token, "sess-1", "nonce_0123456789");
  ASSERT_TRUE(psk);
  EXPECT_EQ(base::hex::encode(psk->bytes()), "e4bb3ef6bb8248d9f24e00a111068777");

  const std::string nonce16(16, 'n');
  EXPECT_TRUE(derive_reconnect_psk(token, std::string(128, 's'), nonce16));
  EXPECT_TRUE(derive_reconnect_psk(token, "s", std::string(128, 'n')));

  std::string upper = token;
  upper[0] = 'A';
  struct Case {
    std::string token, session, nonce;
  };
  const Case refused[] = {
      {upper, "s", nonce16},
      {token.substr(1), "s", nonce16},
      {token, "", nonce16},
      {token, std::string(129, 's'), nonce16},
      {token, "a.b", nonce16},
      {token, "s", std::string(15, 'n')},
      {token, "s", std::string(129, 'n')},
      {token, "s", std::string(15, 'n') + ":"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(derive_reconnect_psk(c.token, c.session, c.nonce).error(), Kind::InvalidPsk)
        << c.session.size() << " " << c.nonce;
  }
}

}  // namespace
}  // namespace kesu::device_link::remote
