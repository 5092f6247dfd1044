// The session coordinator's one window on time, storage and the network: SessionBackend, whose
// seven operations keep the coordinator's state machine free of clocks, files and sockets, and
// the launcher's implementation of it, which also holds the app session's two control-plane
// calls (renewal and logout).
//
//   auto backend = std::make_shared<LauncherSessionBackend>(profile, data_dir / "enrollment.enc",
//                                                           codec.encode_step(), update_flag);
//   auto fresh = backend->refresh_identity_session(state);          // the new login record
//   auto answer = backend->renew_app_session(state, *fresh);        // the control plane's
//
// renew_app_session posts to /v1/control/auth/renew, with the record's user_token as bearer:
// oidc_access_token (the new login record's access_token), generation (the record's, 0 when
// missing), rotation_nonce (the record's renew_rotation_nonce when it is a non-empty text) and,
// for a Logto profile, the new record's id_token; the answer must be a user app grant of the
// profile's region. Codes: "missing_user_token" (stage "regional", unauthorized),
// "missing_field:" / "empty_field:" + "access_token" or "id_token" (stage "regional", failed),
// the control call's own, "app_grant_invalid" (stage "regional", unauthorized).
//
// logout_session posts {} to /v1/control/auth/logout (when the record has a user_token), then
// revokes the identity provider's refresh token, also when the logout request failed; either
// failure gives "revoke_incomplete" (stage "logout", unauthorized).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher/account/enrollment_record.h"
#include "launcher/files/private_files.h"
#include "launcher/login/id_token.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;

  // Whole seconds since the Unix epoch; 0 before it.
  [[nodiscard]] virtual std::int64_t now_secs() = 0;
  // Seals the record and stores it as "enrollment.enc".
  [[nodiscard]] virtual std::expected<void, std::string> persist(const EnrollmentState& record) = 0;
  [[nodiscard]] virtual std::expected<void, FlowError> probe_identity_discovery() = 0;
  [[nodiscard]] virtual std::expected<NativeAuthRecord, FlowError> refresh_identity_session(
      const EnrollmentState& record) = 0;
  [[nodiscard]] virtual std::expected<Document, FlowError> renew_app_session(
      const EnrollmentState& record, const NativeAuthRecord& login_record) = 0;
  [[nodiscard]] virtual std::expected<void, FlowError> logout_session(
      const EnrollmentState& record) = 0;
  // Whether the device agent stopped with client_update_required during this run.
  [[nodiscard]] virtual bool client_update_required_flag() = 0;
};

// The renewal and logout calls on their own.
[[nodiscard]] std::expected<Document, FlowError> renew_app_session(
    const NativeOidcProfile& profile, const EnrollmentState& record,
    const NativeAuthRecord& login_record);
[[nodiscard]] std::expected<void, FlowError> logout_session(const NativeOidcProfile& profile,
                                                            const EnrollmentState& record);

class LauncherSessionBackend final : public SessionBackend {
 public:
  // `seal` is the enrollment codec's encode step; `update_required` is the flag the device
  // agent's standard-error reader sets and never clears.
  LauncherSessionBackend(NativeOidcProfile profile, std::filesystem::path enrollment_file,
                         EncodeStep seal, std::shared_ptr<const std::atomic<bool>> update_required)
      : profile_(std::move(profile)),
        enrollment_file_(std::move(enrollment_file)),
        seal_(std::move(seal)),
        update_required_(std::move(update_required)) {}

  std::int64_t now_secs() override;
  std::expected<void, std::string> persist(const EnrollmentState& record) override;
  std::expected<void, FlowError> probe_identity_discovery() override;
  std::expected<NativeAuthRecord, FlowError> refresh_identity_session(
      const EnrollmentState& record) override;
  std::expected<Document, FlowError> renew_app_session(
      const EnrollmentState& record, const NativeAuthRecord& login_record) override;
  std::expected<void, FlowError> logout_session(const EnrollmentState& record) override;
  bool client_update_required_flag() override;

 private:
  const NativeOidcProfile profile_;
  const std::filesystem::path enrollment_file_;
  const EncodeStep seal_;
  const std::shared_ptr<const std::atomic<bool>> update_required_;
};

}  // namespace kesu::launcher
