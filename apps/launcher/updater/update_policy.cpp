#include "launcher/updater/update_policy.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/text.h"
#include "launcher/anchors.h"
#include "launcher/files/document.h"

namespace kesu::launcher {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::array<std::string_view, 13> kMembers = {"schema",
                                                       "enabled",
                                                       "platform",
                                                       "manifest_url",
                                                       "release_origin",
                                                       "release_path_prefix",
                                                       "release_keys",
                                                       "require_codesign",
                                                       "apple_team_id",
                                                       "product_variant",
                                                       "bundle_identifier",
                                                       "enrollment_state_name",
                                                       "native_profile_sha256"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Step 9 of the rules: a public https origin on port 443 with the path "/" alone; gives
// "https://" + the normalised host.
std::expected<std::string, std::string> public_origin(std::string_view text) {
  const Failure refused(std::string("update_public_release_origin_required"));
  auto url = base::url::Url::parse(text);
  if (!url || url->scheme() != "https" || url->port() || url->path() != "/" ||
      !url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return refused;
  }
  const auto host = url->host();
  if (!host || host->empty() || url->host_kind() != base::url::HostKind::domain) return refused;
  if (*host == "localhost" || host->ends_with(".localhost")) return refused;
  return "https://" + std::string(*host);
}

bool is_path_prefix(std::string_view prefix) {
  return prefix.size() >= 3 && prefix.starts_with('/') && prefix.ends_with('/') &&
         prefix.find("..") == std::string_view::npos && std::ranges::all_of(prefix, [](char c) {
           return is_ascii_alnum(c) || c == '-' || c == '_' || c == '/';
         });
}

// One element of the key text: the opening tag of one of the two names right at the start
// (after white space), the content up to the first closing tag of that name (trimmed), and what
// follows (trimmed).
struct Element {
  std::string_view name, content, rest;
};
std::optional<Element> take_element(std::string_view text) {
  text = base::text::trim(text);
  for (std::string_view name : {std::string_view("Modulus"), std::string_view("Exponent")}) {
    const std::string open = "<" + std::string(name) + ">";
    if (!text.starts_with(open)) continue;
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t end = text.find(close, open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return Element{name, base::text::trim(text.substr(open.size(), end - open.size())),
                   base::text::trim(text.substr(end + close.size()))};
  }
  return std::nullopt;
}

std::expected<ReleaseKey, std::string> release_key(const Document& entry) {
  const Failure invalid(std::string("update_release_key_invalid"));
  if (!entry.is_object() || entry.size() != 3) return invalid;
  const auto key_id = find_text_member(entry, "key_id");
  const auto certificate = find_text_member(entry, "certificate_sha256");
  const auto xml = find_text_member(entry, "public_key_xml");
  if (!key_id || !certificate || !xml) return invalid;
  if (*key_id != "primary" && *key_id != "backup") return invalid;
  if (!is_sha256_hex(*certificate)) return invalid;
  auto key = parse_public_key_xml(*xml);
  if (!key) return Failure(std::move(key.error()));
  return ReleaseKey{std::string(*key_id), std::string(*certificate), std::move(key->first),
                    std::move(key->second)};
}

UpdatePolicy disabled_policy() {
  return UpdatePolicy{};
}

}  // namespace

std::expected<UpdatePolicy, std::string> load_update_policy() {
  return load_update_policy(anchors::update_policy_text(), anchors::update_policy_sha256());
}

std::expected<UpdatePolicy, std::string> load_update_policy(std::string_view text,
                                                            std::string_view pin) {
  const Failure invalid(std::string("update_policy_invalid"));
  // 1. The pin covers every byte of the text.
  const auto digest = base::sha256::hex(text);
  if (!is_sha256_hex(pin) || !digest || *digest != pin) {
    return Failure(std::string("update_embedded_policy_changed"));
  }
  // 2, 3. A JSON object with a boolean `enabled`.
  auto parsed = parse_document(text, RepeatedKeys::refuse);
  if (!parsed || !parsed->is_object()) return invalid;
  const Document& policy = *parsed;
  const Document* enabled = find_member(policy, "enabled");
  if (!enabled || !enabled->is_boolean()) return invalid;

  // 4. A disabled policy names nothing to fetch from.
  if (!enabled->get<bool>()) {
    for (std::string_view key :
         {"manifest_url", "release_origin", "release_path_prefix", "native_profile_sha256"}) {
      const auto value = find_text_member(policy, key);
      if (value && !value->empty()) {
        return Failure(std::string("update_disabled_policy_must_be_empty"));
      }
    }
    return disabled_policy();
  }

  // 5, 6. The schema, and exactly the thirteen members.
  const auto schema = find_text_member(policy, "schema");
  if (!schema || *schema != kUpdatePolicySchema) return invalid;
  if (policy.size() != kMembers.size()) return invalid;
  for (const auto& [name, value] : policy.get_ref<const DocumentObject&>()) {
    if (std::ranges::find(kMembers, std::string_view(name)) == kMembers.end()) return invalid;
  }

  // 7. The product identity.
  const auto platform = find_text_member(policy, "platform");
  const auto variant = find_text_member(policy, "product_variant");
  const auto bundle = find_text_member(policy, "bundle_identifier");
  const auto state_name = find_text_member(policy, "enrollment_state_name");
  const auto profile = find_text_member(policy, "native_profile_sha256");
  if (!platform || !variant || !bundle || !state_name || !profile) return invalid;
  if (*platform != kUpdatePlatform || *variant != kProductVariant || *bundle != kBundleIdentifier ||
      *state_name != kEnrollmentStateName || !is_sha256_hex(*profile)) {
    return Failure(std::string("update_original_product_policy_required"));
  }

  // 8. Code signing and its team.
  const Document* codesign = find_member(policy, "require_codesign");
  const auto team = find_text_member(policy, "apple_team_id");
  if (!codesign || !codesign->is_boolean() || !team) return invalid;
  const bool require_codesign = codesign->get<bool>();
  if (require_codesign && !is_apple_team_id(*team)) {
    return Failure(std::string("update_codesign_team_id_required"));
  }
  if (!require_codesign && !team->empty()) {
    return Failure(std::string("update_unexpected_codesign_team_id"));
  }

  // 9. The origin.
  const auto origin_text = find_text_member(policy, "release_origin");
  if (!origin_text) return invalid;
  auto origin = public_origin(*origin_text);
  if (!origin) return Failure(std::move(origin.error()));

  // 10. The path prefix.
  const auto prefix = find_text_member(policy, "release_path_prefix");
  if (!prefix) return invalid;
  if (!is_path_prefix(*prefix)) return Failure(std::string("update_origin_or_path_refused"));

  // 11. The manifest URL, kept as written.
  const auto manifest_url = find_text_member(policy, "manifest_url");
  if (!manifest_url) return invalid;
  if (auto url = check_release_url(*manifest_url, *origin, *prefix); !url) {
    return Failure(std::move(url.error()));
  }

  // 12, 13. One primary and one backup key.
  const Document* keys = find_member(policy, "release_keys");
  if (!keys || !keys->is_array() || keys->size() != 2) {
    return Failure(std::string("update_two_release_keys_required"));
  }
  std::vector<ReleaseKey> release_keys;
  for (const Document& entry : keys->get_ref<const Document::array_t&>()) {
    auto key = release_key(entry);
    if (!key) return Failure(std::move(key.error()));
    release_keys.push_back(std::move(*key));
  }
  std::array<std::string_view, 2> ids = {release_keys[0].key_id, release_keys[1].key_id};
  std::ranges::sort(ids);
  if (ids[0] != "backup" || ids[1] != "primary") {
    return Failure(std::string("update_release_key_ids_invalid"));
  }

  // 14.
  UpdatePolicy out;
  out.manifest_url = std::string(*manifest_url);
  out.release_origin = std::move(*origin);
  out.release_path_prefix = std::string(*prefix);
  out.release_keys = std::move(release_keys);
  out.apple_team_id = std::string(*team);
  out.native_profile_sha256 = std::string(*profile);
  out.enabled = true;
  out.require_codesign = require_codesign;
  return out;
}

std::expected<base::url::Url, std::string> check_release_url(std::string_view url,
                                                             std::string_view origin,
                                                             std::string_view prefix) {
  const Failure refused(std::string("update_origin_or_path_refused"));
  auto parsed = base::url::Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->port() || !parsed->username().empty() ||
      !parsed->password().empty() || parsed->query() || parsed->fragment()) {
    return refused;
  }
  const std::string_view path = parsed->path();
  if (path.empty() || !path.starts_with('/') || path.find("..") != std::string_view::npos ||
      !std::ranges::all_of(path, [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '/';
      })) {
    return refused;
  }
  const auto host = parsed->host();
  if (!host || "https://" + std::string(*host) != origin || !path.starts_with(prefix)) {
    return refused;
  }
  return std::move(*parsed);
}

std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
parse_public_key_xml(std::string_view text) {
  const Failure required(std::string("update_public_key_required"));
  const Failure refused(std::string("update_private_key_in_policy_refused"));
  // 1. Trimmed, 1 to 8192 bytes.
  text = base::text::trim(text);
  if (text.empty() || text.size() > 8192) return required;
  // 2. Never a private key, a document type or an entity.
  for (std::string_view forbidden :
       {"<D>", "<P>", "<Q>", "<DP>", "<DQ>", "<InverseQ>", "<!DOCTYPE", "<!ENTITY"}) {
    if (text.find(forbidden) != std::string_view::npos) return refused;
  }
  // 3. One RSAKeyValue.
  constexpr std::string_view kOpen = "<RSAKeyValue>", kClose = "</RSAKeyValue>";
  if (text.size() <= kOpen.size() + kClose.size() || !text.starts_with(kOpen) ||
      !text.ends_with(kClose)) {
    return refused;
  }
  const std::string_view inner =
      text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  // 4. Modulus and Exponent, in either order, and nothing else.
  const auto first = take_element(inner);
  if (!first) return refused;
  const auto second = take_element(first->rest);
  if (!second || second->name == first->name || !second->rest.empty()) return refused;
  const Element& modulus_element = first->name == "Modulus" ? *first : *second;
  const Element& exponent_element = first->name == "Modulus" ? *second : *first;
  // 5, 6. Canonical standard Base64; 384 bytes of modulus, 1 to 8 of exponent.
  auto modulus = base::base64::decode_standard(modulus_element.content);
  auto exponent = base::base64::decode_standard(exponent_element.content);
  if (!modulus || !exponent) return required;
  if (modulus->size() != 384) return Failure(std::string("update_rsa_key_size_invalid"));
  if (exponent->empty() || exponent->size() > 8) return required;
  return std::pair{std::move(*modulus), std::move(*exponent)};
}

bool is_apple_team_id(std::string_view text) noexcept {
  return text.size() == 10 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace kesu::launcher
