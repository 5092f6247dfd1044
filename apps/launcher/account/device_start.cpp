#include "launcher/account/device_start.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "base/secret.h"
#include "base/text.h"
#include "launcher/account/child_configs.h"
#include "launcher/account/device_registration.h"
#include "launcher/control/control_api.h"
#include "launcher/files/private_files.h"
#include "launcher/startup/prerequisites.h"

namespace kesu::launcher {
namespace {

// A device credential is rotated once it expires within three days.
constexpr std::int64_t kRotationWindow = 259200;
// The app session must be valid for more than this to spend on a rotation.
constexpr std::int64_t kSessionMargin = 60;

SessionError device_error(std::string code) {
  return SessionError{std::move(code), "device", SessionError::Kind::failed, false};
}

void drop_rotation_markers(EnrollmentState& state) {
  state.erase("device_rotation_pending");
  state.erase("device_rotation_nonce");
}

// Both members absent, or both present and equal.
bool same_member(const Document& a, const Document& b, std::string_view key) {
  const Document* x = find_member(a, key);
  const Document* y = find_member(b, key);
  return x && y ? *x == *y : !x && !y;
}

}  // namespace

std::expected<StartedDevice, std::string> start_device_flow(const DeviceStartContext& context,
                                                            std::string_view start_kind) {
  const std::filesystem::path enrollment = context.data_dir / kEnrollmentFile;
  EnrollmentState state;
  if (context.coordinator) {
    // Without a record the checks below name what is missing.
    state = context.coordinator->snapshot_state().value_or(Document::object());
  } else {
    auto read = read_private_file(enrollment, context.codec.decode_step());
    if (!read) return std::unexpected(std::move(read.error()));
    state = std::move(*read);
  }
  if (registration_pending_flag(state)) {
    return std::unexpected(std::string("device_authorization_required"));
  }
  const Document* development_member = find_member(state, "development");
  const bool development =
      development_member && development_member->is_boolean() && development_member->get<bool>();
  const WipedText* endpoint_text = text_member(state, "endpoint");
  if (!endpoint_text) return std::unexpected(std::string("missing_endpoint"));
  auto endpoint = validate_endpoint(view_of(*endpoint_text), development);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (!text_member(state, "tenant_id")) return std::unexpected(std::string("missing_tenant_id"));
  const WipedText* device_id = text_member(state, "device_id");
  if (!device_id) return std::unexpected(std::string("missing_device_id"));

  if (context.coordinator && context.profile &&
      !ensure_device_credential(*context.coordinator, *context.profile)) {
    return std::unexpected(std::string("login_required"));
  }
  // The rotation may have replaced the token: the one on disk is the one to use.
  auto stored = read_private_file(enrollment, context.codec.decode_step());
  if (!stored) return std::unexpected(std::move(stored.error()));
  const WipedText* token_text = text_member(*stored, "device_token");
  if (!token_text) return std::unexpected(std::string("missing_device_token"));
  const base::SecretString token = base::SecretString::from(view_of(*token_text));

  if (auto ok =
          write_json_file(context.data_dir, kDeviceConfigFile, device_config(state, *endpoint));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto agent = spawn_device_agent(context.agent, context.data_dir, development, start_kind, token);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return StartedDevice{std::string(view_of(*device_id)), std::move(*agent)};
}

bool ensure_device_credential(SessionCoordinator& coordinator, const NativeOidcProfile& profile) {
  SessionBackend& backend = coordinator.backend();
  bool freshen_session = false;
  {
    auto locked = coordinator.lock_state();
    const std::int64_t now = backend.now_secs();
    if (const EnrollmentState* state = locked.state()) {
      const auto expires_at = int64_of(find_member(*state, "device_expires_at"));
      freshen_session = expires_at && *expires_at > now &&
                        !has_member(*state, "device_rotation_pending") &&
                        now + kRotationWindow >= *expires_at;
    }
  }
  // A rotation is near: renew the app session first if it is due, so the rotation can use it.
  if (freshen_session) (void)coordinator.session_step(false, -1);

  EnrollmentState marked;
  std::uint64_t revision = 0;
  {
    auto locked = coordinator.lock_state();
    const std::int64_t now = backend.now_secs();
    const EnrollmentState* state = locked.state();
    if (!state || !has_member(*state, "device_expires_at")) return true;
    const auto expires_at = int64_of(find_member(*state, "device_expires_at"));
    if (!expires_at || *expires_at <= now) return false;
    if (has_member(*state, "device_rotation_pending")) return false;
    if (now + kRotationWindow < *expires_at) return true;
    // Due, but without a usable app session the still valid credential has to do.
    if (locked.login_required() || !has_member(*state, "email_auth") ||
        find_text_member(*state, "auth_state") == "logged_out" ||
        !(now + kSessionMargin < json_i64_member(*state, "user_expires_at"))) {
      return true;
    }
    marked = *state;
    marked["device_rotation_pending"] = true;
    if (auto nonce = new_random_token()) {
      marked["device_rotation_nonce"] = WipedText(*nonce);
      base::secure_wipe(nonce->data(), nonce->size());
    } else {
      marked.erase("device_rotation_nonce");
    }
    if (!locked.persist_and_install(marked)) return false;
    revision = locked.revision();
  }

  auto answer = rotate_device_credential(profile, marked);

  auto locked = coordinator.lock_state();
  const std::int64_t now = backend.now_secs();
  const EnrollmentState* state = locked.state();
  if (!state || locked.revision() != revision) return false;
  if (!answer) {
    // Only a request that never reached the service may be forgotten; one that did leaves the
    // marker, since the old credential may be dead.
    if (answer.error().find("http_not_sent") == std::string::npos) return false;
    EnrollmentState cleared = *state;
    drop_rotation_markers(cleared);
    (void)locked.persist_and_install(std::move(cleared));
    return now < json_i64_member(*locked.state(), "device_expires_at");
  }
  const Document* grant = find_member(*answer, "token");
  if (!grant || !grant->is_object() || !same_member(*answer, *state, "device_id") ||
      find_text_member(*grant, "role") != "device") {
    return false;
  }
  const auto expires_at = int64_of(find_member(*grant, "expires_at"));
  if (!expires_at || *expires_at <= now) return false;
  EnrollmentState rotated = *state;
  if (const Document* token = find_member(*grant, "token")) rotated["device_token"] = *token;
  rotated["device_expires_at"] = *expires_at;
  drop_rotation_markers(rotated);
  return locked.persist_and_install(std::move(rotated)).has_value();
}

std::expected<Document, std::string> rotate_device_credential(const NativeOidcProfile& profile,
                                                              const EnrollmentState& state) {
  const WipedText* device_id = text_member(state, "device_id");
  if (!device_id) return std::unexpected(std::string("missing_device_id"));
  const WipedText* user_token = text_member(state, "user_token");
  if (!user_token) return std::unexpected(std::string("missing_user_token"));
  const WipedText* device_token = text_member(state, "device_token");
  if (!device_token) return std::unexpected(std::string("missing_device_token"));
  Document body = Document::object();
  body["device_token"] = *device_token;
  if (const WipedText* nonce = text_member(state, "device_rotation_nonce");
      nonce && !nonce->empty()) {
    body["rotation_nonce"] = *nonce;
  }
  const std::string path =
      "/v1/control/devices/" + control_path_segment(view_of(*device_id)) + "/rotate";
  auto answer = control_api_call(profile.endpoint.href(), path, view_of(*user_token), &body);
  if (!answer) return std::unexpected(std::move(answer.error().code));
  return std::move(*answer);
}

std::expected<void, SessionError> revoke_device_hook(const NativeOidcProfile& profile,
                                                     EnrollmentState& state) {
  if (registration_pending_flag(state)) return std::unexpected(device_error("already_pending"));
  const WipedText* device_id = text_member(state, "device_id");
  if (!device_id) return std::unexpected(device_error("missing_device_id"));
  const WipedText* user_token = text_member(state, "user_token");
  if (!user_token) return std::unexpected(device_error("missing_user_token"));
  const std::string path = "/v1/control/devices/" + control_path_segment(view_of(*device_id));
  auto answer =
      control_api_call(profile.endpoint.href(), path, view_of(*user_token), nullptr, "DELETE");
  if (!answer) {
    SessionError error = std::move(answer.error());
    error.stage = "device";
    return std::unexpected(std::move(error));
  }
  const WipedText revoked = *device_id;
  auto placeholder = new_random_token();
  if (!placeholder) return std::unexpected(device_error("entropy_unavailable"));
  if (!view_of(revoked).starts_with("pending-")) state["replaced_device_id"] = revoked;
  state["device_id"] = WipedText("pending-" + *placeholder);
  state["registration_pending"] = true;
  for (const char* member :
       {"device_token", "device_expires_at", "device_rotation_pending", "device_rotation_nonce"}) {
    state.erase(member);
  }
  return {};
}

std::expected<void, SessionError> register_device_hook(const NativeOidcProfile& profile,
                                                       EnrollmentState& state) {
  return register_device(profile, state, device_label());
}

std::expected<Document, SessionError> revoke_current_device(SessionCoordinator& coordinator,
                                                            const DeviceHook& revoke) {
  bool pending = false;
  {
    auto locked = coordinator.lock_state();
    pending = locked.state() && registration_pending_flag(*locked.state());
  }
  if (pending) return coordinator.session_step(false, -1);
  const Document session = coordinator.session_step(false, -1);
  const SessionError not_ready{"session_not_ready", "device", SessionError::Kind::unauthorized};
  if (find_text_member(session, "status") != "ready") return std::unexpected(not_ready);

  // The request runs under the state lock: every other session operation waits for it.
  auto locked = coordinator.lock_state();
  if (!locked.state()) return std::unexpected(not_ready);
  EnrollmentState changed = *locked.state();
  if (auto ok = revoke(changed); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = locked.persist_and_install(changed); !ok) {
    return std::unexpected(
        SessionError{std::move(ok.error()), "persistence", SessionError::Kind::failed});
  }
  return locked.ready_reply(*locked.state());
}

std::string device_label_of(std::optional<std::string_view> host_name) {
  if (!host_name) return "Mac";
  const std::string_view name = host_name->substr(0, host_name->find('\0'));
  if (!base::text::is_valid_utf8(name)) return "Mac";
  const std::string_view trimmed = base::text::trim(name);
  return trimmed.empty() ? "Mac" : std::string(trimmed);
}

std::string device_label() {
  std::array<char, 257> buffer{};
  if (::gethostname(buffer.data(), 256) != 0) return device_label_of(std::nullopt);
  return device_label_of(std::string_view(buffer.data(), ::strnlen(buffer.data(), 256)));
}

}  // namespace kesu::launcher
