#include "device-link/remote/remote_records.h"

#include <array>
#include <limits>

#include "base/base64.h"
#include "base/sha256.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"

namespace kesu::device_link::remote {

namespace {

namespace keychain = sealed::macos_keychain;
using Kind = RemoteError::Kind;

constexpr std::string_view kSlugCode = "0123456789abcdefghjkmnpqrstvwxyz";

constexpr std::array<std::string_view, 32> kAdjectives = {
    "amber", "azure",   "brisk", "calm",  "cedar",  "clear",  "cobalt", "crisp",
    "dawn",  "ember",   "fern",  "frost", "glade",  "golden", "harbor", "ivory",
    "jade",  "lunar",   "maple", "misty", "nordic", "opal",   "quiet",  "silver",
    "solar", "starlit", "still", "sunny", "swift",  "velvet", "vivid",  "warm"};
constexpr std::array<std::string_view, 32> kNouns = {
    "anchor", "arch",    "beacon", "breeze",  "brook",  "canyon", "cloud", "comet",
    "cove",   "crest",   "drift",  "echo",    "falcon", "field",  "fjord", "grove",
    "haven",  "horizon", "island", "lantern", "meadow", "orbit",  "peak",  "pine",
    "prism",  "ridge",   "river",  "spark",   "stone",  "summit", "tide",  "valley"};

bool is_session_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The compact text of a record in a wiping buffer. Strings are bytes in memory, so one that is
// not UTF-8 would make a file that no reader accepts: the writer refuses that text.
template <class T>
std::expected<base::SecretString, RemoteError> compact_text(const T& record) {
  auto text = json::write_secret(record);
  if (!text) return std::unexpected(Kind::InvalidPayload);
  return std::move(*text);
}

std::expected<std::vector<std::uint8_t>, RemoteError> seal_text(std::span<const std::uint8_t> key,
                                                                std::string_view label,
                                                                const base::SecretString& text) {
  auto envelope = sealed::seal_with_key(key, labels::bytes(label), text.bytes());
  if (!envelope) return std::unexpected(RemoteError::sealed_state(std::move(envelope.error())));
  return std::move(*envelope);
}

// Opens an envelope sealed under `label` and reads its plaintext as one T: SealedState with the
// sealed layer's code, InvalidPayload for any reading error (the reader's detail is dropped). The
// plaintext wipes itself on every path.
template <class T>
std::expected<T, RemoteError> open_record(std::span<const std::uint8_t> key, std::string_view label,
                                          std::span<const std::uint8_t> envelope) {
  auto plaintext = sealed::unseal_with_key(key, labels::bytes(label), envelope);
  if (!plaintext) return std::unexpected(RemoteError::sealed_state(std::move(plaintext.error())));
  auto record = json::read<T>(plaintext->view());
  if (!record) return std::unexpected(Kind::InvalidPayload);
  return std::move(*record);
}

// The keychain's remote-control key for opening, never created: SealedState with the lookup's
// code, or "keychain_key_missing".
std::expected<base::SecretBytes, RemoteError> stored_remote_key(
    platform::keychain::Keychain& store) {
  auto key = keychain::load_keychain_key(store, keychain::kRemoteControlKey.service,
                                         keychain::kRemoteControlKey.account);
  if (!key) return std::unexpected(RemoteError::sealed_state(std::move(key.error())));
  if (!*key) return std::unexpected(RemoteError::sealed_state("keychain_key_missing"));
  return std::move(**key);
}

}  // namespace

bool validate_device_slug(std::string_view slug) noexcept {
  if (slug.size() < 3 || slug.size() > 48) return false;
  if (slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<std::string, std::string> default_device_slug(std::string_view seed) {
  auto digest = base::sha256::digest(seed);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const base::sha256::Digest& d = *digest;
  const unsigned groups[7] = {
      static_cast<unsigned>(d[0] >> 3),
      static_cast<unsigned>((d[0] & 7) << 2 | d[1] >> 6),
      static_cast<unsigned>((d[1] >> 1) & 31),
      static_cast<unsigned>((d[1] & 1) << 4 | d[2] >> 4),
      static_cast<unsigned>((d[2] & 15) << 1 | d[3] >> 7),
      static_cast<unsigned>((d[3] >> 2) & 31),
      static_cast<unsigned>((d[3] & 3) << 3 | d[4] >> 5),
  };
  std::string slug = "desktop-";
  for (unsigned g : groups) slug += kSlugCode[g];
  slug += '-';
  slug += kAdjectives[d[5] % 32];
  slug += '-';
  slug += kNouns[d[6] % 32];
  return slug;
}

std::optional<PairedPeerRecord> RemoteControlConfig::find_verified_peer(
    std::string_view peer_id, std::string_view paired_token) const {
  if (paired_token.empty()) return std::nullopt;
  // Without a digest no peer can be verified.
  auto digest = base::sha256::digest(paired_token);
  if (!digest) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 64> expected{};
  for (std::size_t i = 0; i < digest->size(); ++i) {
    expected[2 * i] = kHex[(*digest)[i] >> 4];
    expected[2 * i + 1] = kHex[(*digest)[i] & 15];
  }
  base::secure_wipe(digest->data(), digest->size());

  std::optional<PairedPeerRecord> found;
  for (const auto& peer : paired_peers) {
    if (peer.peer_id != peer_id || peer.paired_token_sha256.size() != expected.size()) continue;
    // Every byte's difference is folded in before deciding, wherever a difference lies.
    if (base::constant_time_equal(
            {reinterpret_cast<const std::uint8_t*>(peer.paired_token_sha256.data()),
             peer.paired_token_sha256.size()},
            {reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()})) {
      found = peer;
      break;
    }
  }
  base::secure_wipe(expected.data(), expected.size());
  return found;
}

void RemoteControlConfig::revoke_all() noexcept {
  if (revocation_epoch != std::numeric_limits<std::uint64_t>::max()) ++revocation_epoch;
  paired_peers.clear();
  sas_decisions.clear();
}

std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_config(
    std::span<const std::uint8_t> key, const RemoteControlConfig& config) {
  if (!validate_device_slug(config.device_slug)) return std::unexpected(Kind::InvalidDeviceSlug);
  auto text = compact_text(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return seal_text(key, labels::kRemoteConfigRecord, *text);
  // text wipes its whole allocation when it goes out of scope
}

std::expected<RemoteControlConfig, RemoteError> unseal_remote_config(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> envelope) {
  auto config = open_record<RemoteControlConfig>(key, labels::kRemoteConfigRecord, envelope);
  if (!config) return config;
  if (!validate_device_slug(config->device_slug)) return std::unexpected(Kind::InvalidDeviceSlug);
  return config;
}

std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_config_keychain(
    platform::keychain::Keychain& store, const RemoteControlConfig& config) {
  auto key = keychain::load_or_create_keychain_key(store, keychain::kRemoteControlKey.service,
                                                   keychain::kRemoteControlKey.account);
  if (!key) return std::unexpected(RemoteError::sealed_state(std::move(key.error())));
  return seal_remote_config(key->span(), config);
}

std::expected<RemoteControlConfig, RemoteError> unseal_remote_config_keychain(
    platform::keychain::Keychain& store, std::span<const std::uint8_t> envelope) {
  auto key = stored_remote_key(store);
  if (!key) return std::unexpected(std::move(key.error()));
  return unseal_remote_config(key->span(), envelope);
}

std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_pair_ticket(
    std::span<const std::uint8_t> key, const RemotePairTicket& ticket) {
  auto text = compact_text(ticket);
  if (!text) return std::unexpected(std::move(text.error()));
  return seal_text(key, labels::kRemotePairTicketRecord, *text);
}

std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_pair_ticket_keychain(
    platform::keychain::Keychain& store, const RemotePairTicket& ticket) {
  auto key = keychain::load_or_create_keychain_key(store, keychain::kRemoteControlKey.service,
                                                   keychain::kRemoteControlKey.account);
  if (!key) return std::unexpected(RemoteError::sealed_state(std::move(key.error())));
  return seal_remote_pair_ticket(key->span(), ticket);
}

std::expected<RemotePairTicket, RemoteError> unseal_remote_pair_ticket(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed) {
  // The reader copies the fragment straight into a SecretString and wipes its escape scratch; a
  // ticket that fails to read takes its fragment with it, wiped.
  return open_record<RemotePairTicket>(key, labels::kRemotePairTicketRecord, sealed);
}

std::expected<RemotePairTicket, RemoteError> unseal_remote_pair_ticket_keychain(
    platform::keychain::Keychain& store, std::span<const std::uint8_t> sealed) {
  auto key = stored_remote_key(store);
  if (!key) return std::unexpected(std::move(key.error()));
  return unseal_remote_pair_ticket(key->span(), sealed);
}

std::expected<base::SecretString, RemoteError> format_pair_url_fragment(
    std::string_view session_id, std::string_view device_slug,
    std::string_view desktop_public_key_b64, const RemotePsk& psk, std::uint64_t expiry_seconds) {
  if (session_id.empty() || session_id.size() > 128)
    return std::unexpected(Kind::InvalidPairingUrl);
  for (char c : session_id) {
    if (!is_session_char(c)) return std::unexpected(Kind::InvalidPairingUrl);
  }
  if (!validate_device_slug(device_slug)) return std::unexpected(Kind::InvalidDeviceSlug);
  if (auto point = decode_p256_public_key(desktop_public_key_b64); !point)
    return std::unexpected(Kind::InvalidPublicKey);

  const base::SecretString k = base::base64::encode_url_secret(psk.bytes());
  base::SecretString fragment;
  for (std::string_view part : {std::string_view("v=1&t="), session_id, std::string_view("&s="),
                                device_slug, std::string_view("&p="), desktop_public_key_b64,
                                std::string_view("&k="), k.view(), std::string_view("&e=")}) {
    fragment.append(part);
  }
  fragment.append(std::to_string(expiry_seconds));
  return fragment;
}

std::expected<std::string, RemoteError> encode_remote_status(const RemoteControlStatus& status) {
  auto text = json::write(status);
  if (!text) return std::unexpected(Kind::InvalidPayload);
  return std::move(*text);
}

std::expected<RemoteControlStatus, RemoteError> decode_remote_status(std::string_view bytes) {
  auto status = json::read<RemoteControlStatus>(bytes);
  if (!status) return std::unexpected(Kind::InvalidPayload);
  return std::move(*status);
}

}  // namespace kesu::device_link::remote
