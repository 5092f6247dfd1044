#include "launcher/login/id_token.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "base/base64.h"
#include "base/rsa_verify.h"
#include "base/sha256.h"
#include "base/text.h"
#include "launcher/login/idp_request.h"

namespace kesu::launcher {

namespace {

using Kind = FlowError::Kind;

FlowError identity_error(std::string code, Kind kind = Kind::failed) {
  return FlowError{std::move(code), "identity", kind, false};
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool text_equals(const Document* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const WipedText&>() == text;
}

// now + seconds without overflow (saturating).
std::int64_t add_seconds(std::int64_t now, std::int64_t seconds) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(now, seconds, &sum)) return sum;
  return seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The three parts of a compact JWT, or none when the text does not split into exactly three.
std::optional<std::array<std::string_view, 3>> split_jwt(std::string_view token) {
  std::array<std::string_view, 3> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = token.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (i == 2 && dot != std::string_view::npos) return std::nullopt;
    parts[i] = token.substr(0, dot);
    token.remove_prefix(i < 2 ? dot + 1 : token.size());
  }
  return parts;
}

// The key set cache: per URL the time of the fetch, the body and the key ids found in it.
struct JwksEntry {
  std::chrono::steady_clock::time_point fetched;
  std::string body;
  std::set<std::string, std::less<>> kids;
};
constexpr std::size_t kJwksCacheEntries = 8;
constexpr auto kJwksFresh = std::chrono::seconds(3600);

struct JwksCache {
  std::mutex mutex;
  std::map<std::string, JwksEntry, std::less<>> entries;
};

JwksCache& jwks_cache() {
  static JwksCache cache;
  return cache;
}

// The non-blank string `kid` of an object, if any.
std::optional<std::string_view> plain_kid(const Document& object) {
  const Document* kid = find_member(object, "kid");
  if (!kid || !kid->is_string()) return std::nullopt;
  std::string_view text = kid->get_ref<const WipedText&>();
  if (base::text::trim(text).empty()) return std::nullopt;
  return text;
}

// The key id that the answer's ID token asks for, when it names one.
std::optional<std::string> wanted_kid(const Document& token_response) {
  const Document* token = find_member(token_response, "id_token");
  if (!token || !token->is_string()) return std::nullopt;
  std::string_view text = token->get_ref<const WipedText&>();
  auto header = decode_base64url(text.substr(0, text.find('.')));
  if (!header) return std::nullopt;
  auto object = parse_document(as_text(*header));
  if (!object || !object->is_object()) return std::nullopt;
  auto kid = plain_kid(*object);
  return kid ? std::optional<std::string>(*kid) : std::nullopt;
}

std::set<std::string, std::less<>> kids_of(std::string_view jwks_text) {
  std::set<std::string, std::less<>> kids;
  auto jwks = parse_document(jwks_text);
  if (!jwks) return kids;
  const Document* keys = find_member(*jwks, "keys");
  if (!keys || !keys->is_array()) return kids;
  for (const Document& key : *keys) {
    if (!key.is_object()) continue;
    if (auto kid = plain_kid(key)) kids.emplace(*kid);
  }
  return kids;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text) {
  if (text.size() > kBase64urlLimit) return std::unexpected(std::string("base64url_too_large"));
  while (text.ends_with('=')) text.remove_suffix(1);
  auto bytes = base::base64::decode_url(text);
  if (!bytes) return std::unexpected(std::string("base64url_invalid"));
  return std::move(*bytes);
}

std::expected<std::string, FlowError> fetch_jwks(std::string_view jwks_uri,
                                                 const Document& token_response) {
  const std::optional<std::string> wanted = wanted_kid(token_response);
  auto& cache = jwks_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(jwks_uri);
    if (it != cache.entries.end() &&
        std::chrono::steady_clock::now() - it->second.fetched < kJwksFresh &&
        (!wanted || it->second.kids.contains(*wanted))) {
      return it->second.body;
    }
  }
  auto body = idp_request(jwks_uri);
  if (!body) {
    FlowError error = std::move(body.error());
    error.stage = "identity";
    error.kind = Kind::failed;
    return std::unexpected(std::move(error));
  }
  JwksEntry entry{std::chrono::steady_clock::now(), std::string(body->view()), {}};
  entry.kids = kids_of(entry.body);
  std::string text = entry.body;
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= kJwksCacheEntries && !cache.entries.contains(jwks_uri)) {
    cache.entries.clear();
  }
  cache.entries.insert_or_assign(std::string(jwks_uri), std::move(entry));
  return text;
}

std::expected<NativeAuthRecord, FlowError> verify_id_token(
    const Document& token_response, const NativeOidcProfile& profile, std::string_view jwks_text,
    std::string_view expected_nonce, std::optional<std::string_view> expected_subject,
    std::int64_t now) {
  auto fail = [](std::string code, Kind kind = Kind::failed) {
    return std::unexpected(identity_error(std::move(code), kind));
  };

  // The token and its header.
  auto id_token = json_text_member(token_response, "id_token");
  if (!id_token) return fail(id_token.error());
  const auto parts = split_jwt(*id_token);
  if (!parts) return fail("jwt_parts_invalid");
  auto header_bytes = decode_base64url((*parts)[0]);
  if (!header_bytes) return fail(header_bytes.error());
  auto header = parse_document(as_text(*header_bytes));
  if (!header) return fail("jwt_header_json");
  if (!header->is_object()) return fail("jwt_header_object");
  auto alg = json_text_member(*header, "alg");
  if (!alg) return fail(alg.error());
  if (*alg != "RS256" || find_member(*header, "jku") || find_member(*header, "x5u") ||
      find_member(*header, "crit")) {
    return fail("jwt_header_forbidden");
  }
  auto kid = json_text_member(*header, "kid");
  if (!kid) return fail(kid.error());

  // The one key of the set with that id.
  auto jwks = parse_document(jwks_text);
  if (!jwks) return fail("jwks_json");
  const Document* keys = find_member(*jwks, "keys");
  if (!keys || !keys->is_array()) return fail("jwks_keys_missing");
  const Document* selected = nullptr;
  for (const Document& key : *keys) {
    if (!key.is_object()) return fail("jwk_not_object");
    auto key_id = json_text_member(key, "kid");
    if (!key_id) return fail(key_id.error());
    if (*key_id != *kid) continue;
    if (selected) return fail("jwk_duplicate_kid");
    selected = &key;
  }
  if (!selected) return fail("jwk_kid_not_found");
  auto kty = json_text_member(*selected, "kty");
  if (!kty) return fail(kty.error());
  const Document* use = find_member(*selected, "use");
  const Document* key_alg = find_member(*selected, "alg");
  if (*kty != "RSA" || (use && use->is_string() && !text_equals(use, "sig")) ||
      (key_alg && key_alg->is_string() && !text_equals(key_alg, "RS256"))) {
    return fail("jwk_type_invalid");
  }
  auto n_text = json_text_member(*selected, "n");
  if (!n_text) return fail(n_text.error());
  auto n = decode_base64url(*n_text);
  if (!n) return fail(n.error());
  if (n->size() < 256 || n->size() > 1024) return fail("jwk_modulus_size_invalid");
  auto e_text = json_text_member(*selected, "e");
  if (!e_text) return fail(e_text.error());
  auto e = decode_base64url(*e_text);
  if (!e) return fail(e.error());

  // The signature over the header and payload parts exactly as received.
  auto signature = decode_base64url((*parts)[2]);
  if (!signature) return fail(signature.error());
  const std::string_view signed_text =
      id_token->substr(0, (*parts)[0].size() + 1 + (*parts)[1].size());
  const std::span<const std::uint8_t> signed_bytes(
      reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size());
  if (!base::rsa::verify_pkcs1_sha256(*n, *e, signed_bytes, *signature)) {
    return fail("jwt_signature_invalid");
  }

  // The claims.
  auto payload = decode_base64url((*parts)[1]);
  if (!payload) return fail(payload.error());
  auto claims = parse_document(as_text(*payload));
  if (!claims) return fail("jwt_claims_json");
  if (!claims->is_object()) return fail("jwt_claims_object");
  auto iss = json_text_member(*claims, "iss");
  if (!iss) return fail(iss.error());
  if (*iss != profile.issuer) return fail("jwt_iss_mismatch");
  if (!expected_subject) {
    auto nonce = json_text_member(*claims, "nonce");
    if (!nonce) return fail(nonce.error());
    if (*nonce != expected_nonce) return fail("jwt_nonce_mismatch");
  } else if (const Document* nonce = find_member(*claims, "nonce");
             nonce && !text_equals(nonce, expected_nonce)) {
    return fail("jwt_nonce_mismatch");
  }
  auto sub = json_text_member(*claims, "sub");
  if (!sub) return fail(sub.error());
  const auto exp = int64_of(find_member(*claims, "exp"));
  if (!exp) return fail("jwt_exp");
  if (now >= *exp) return fail("jwt_expired");
  const Document* email_verified = find_member(*claims, "email_verified");
  if (!email_verified || !email_verified->is_boolean() || !email_verified->get<bool>()) {
    return fail("jwt_email_not_verified");
  }
  const Document* aud = find_member(*claims, "aud");
  if (!aud) return fail("jwt_aud_missing");
  bool audience_ok = false;
  if (aud->is_string()) {
    audience_ok = text_equals(aud, profile.client_id);
  } else if (aud->is_array()) {
    audience_ok = std::any_of(aud->begin(), aud->end(), [&](const Document& a) {
      return text_equals(&a, profile.client_id);
    });
  } else {
    return fail("jwt_aud_invalid");
  }
  const Document* azp = find_member(*claims, "azp");
  const auto iat = int64_of(find_member(*claims, "iat"));
  const auto nbf = int64_of(find_member(*claims, "nbf"));
  const bool claims_ok =
      audience_ok && (!aud->is_array() || aud->size() < 2 || text_equals(azp, profile.client_id)) &&
      (!azp || text_equals(azp, profile.client_id)) && (!iat || *iat <= add_seconds(now, 60)) &&
      (!nbf || *nbf <= add_seconds(now, 30));
  if (!claims_ok) return fail("jwt_claims_invalid");

  // The token answer around it.
  auto token_type = json_text_member(token_response, "token_type");
  if (!token_type) return fail(token_type.error());
  if (!equals_ignoring_ascii_case(*token_type, "bearer")) return fail("token_type_not_bearer");
  if (const Document* at_hash = find_member(*claims, "at_hash")) {
    if (!at_hash->is_string()) return fail("at_hash_not_string");
    auto access_token = json_text_member(token_response, "access_token");
    if (!access_token) return fail(access_token.error());
    auto digest = base::sha256::digest(*access_token);
    if (!digest) return fail(digest.error());
    const std::string expected =
        base::base64::encode_url(std::span<const std::uint8_t>(digest->data(), 16));
    if (!text_equals(at_hash, expected)) return fail("at_hash_mismatch");
  }
  auto subject = json_text_member(*claims, "sub");
  if (!subject) return fail(subject.error());
  if (expected_subject && *subject != *expected_subject)
    return fail("sub_changed", Kind::unauthorized);
  const auto auth_time = int64_of(find_member(*claims, "auth_time"));
  if (!auth_time) return fail("missing_auth_time");
  if (!iat) return fail("missing_iat");
  if (*auth_time < 1 || *iat < 1 || *auth_time > add_seconds(*iat, 60)) {
    return fail("auth_time_invalid");
  }
  const auto expires_in = int64_of(find_member(token_response, "expires_in"));
  if (!expires_in) return fail("missing_expires_in");
  auto sid = json_text_member(*claims, "sid");
  if (!sid) return fail(sid.error());
  auto refresh_token = json_text_member(token_response, "refresh_token");
  if (!refresh_token) return fail(refresh_token.error());
  auto access_token = json_text_member(token_response, "access_token");
  if (!access_token) return fail(access_token.error());

  NativeAuthRecord record = Document::object();
  record["schema"] = "vaxo.native-auth.v2";
  record["issuer"] = WipedText(profile.issuer);
  record["client_id"] = WipedText(profile.client_id);
  record["profile_sha256"] = WipedText(profile.profile_sha256);
  record["subject"] = WipedText(*subject);
  record["sid"] = WipedText(*sid);
  record["auth_time"] = *auth_time;
  record["nonce"] = WipedText(expected_nonce);
  record["refresh_token"] = WipedText(*refresh_token);
  record["access_token"] = WipedText(*access_token);
  record["id_token"] = WipedText(*id_token);
  record["access_expires_at"] = std::min(add_seconds(now, *expires_in), *exp);
  return record;
}

}  // namespace kesu::launcher
