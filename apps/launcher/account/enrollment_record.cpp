#include "launcher/account/enrollment_record.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/os_error.h"
#include "base/text.h"
#include "launcher/control/control_api.h"
#include "launcher/files/private_files.h"

namespace kesu::launcher {
namespace {

constexpr std::array<std::string_view, 3> kLocalFiles{kEnrollmentFile, kDeviceConfigFile,
                                                      kShellConfigFile};

}  // namespace

std::expected<EnrollmentState, std::string> base_enrollment_record(
    const NativeOidcProfile& profile) {
  auto placeholder = new_random_token();
  if (!placeholder) return std::unexpected(std::move(placeholder.error()));
  EnrollmentState record = Document::object();
  record["endpoint"] = WipedText(profile.endpoint.href());
  record["tenant_id"] = "pending";
  record["user_id"] = "pending";
  record["device_id"] = WipedText("pending-" + *placeholder);
  record["development"] = false;
  record["email_login"] = true;
  record["profile_sha256"] = WipedText(profile.profile_sha256);
  record["auth_state"] = "login_required";
  record["registration_pending"] = true;
  record["user_expires_at"] = 0;
  return record;
}

std::expected<EnrollmentState, FlowError> new_enrollment_record(
    const NativeOidcProfile& profile, const Document& session_answer,
    const NativeAuthRecord& login_record, std::string_view user_id, std::string_view tenant_id) {
  auto record = base_enrollment_record(profile);
  if (!record) {
    return std::unexpected(
        FlowError{std::move(record.error()), "configuration", FlowError::Kind::failed, false});
  }
  (*record)["tenant_id"] = WipedText(tenant_id);
  (*record)["user_id"] = WipedText(user_id);
  if (const Document* subject = find_member(login_record, "subject")) {
    (*record)["identity_subject"] = *subject;
  }
  (*record)["email_auth"] = login_record;
  (*record)["email_login"] = true;
  (*record)["development"] = false;
  apply_user_session(*record, session_answer);
  (*record)["registration_pending"] = true;
  return std::move(*record);
}

void apply_user_session(EnrollmentState& record, const Document& session_answer) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMembers{{
      {"token", "user_token"},
      {"expires_at", "user_expires_at"},
      {"family_id", "family_id"},
      {"generation", "generation"},
      {"family_expires_at", "family_expires_at"},
  }};
  for (const auto& [from, to] : kMembers) {
    if (const Document* value = find_member(session_answer, from)) record[WipedText(to)] = *value;
  }
}

bool has_real_user_id(const EnrollmentState& record) {
  const Document* user = find_member(record, "user_id");
  if (!user || !user->is_string()) return false;
  const auto& text = user->get_ref<const WipedText&>();
  const std::string_view id(text.data(), text.size());
  return id != "pending" && !base::text::trim(id).empty();
}

bool registration_pending_flag(const EnrollmentState& record) {
  const Document* flag = find_member(record, "registration_pending");
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::int64_t json_i64_member(const Document& object, std::string_view key) {
  return int64_of(find_member(object, key)).value_or(0);
}

std::expected<void, std::string> forget_local_state(const std::filesystem::path& data_dir) {
  // A link in place of one of the files is named as such before the folder's own check, which
  // would refuse it only as "child_symlink_refused".
  for (std::string_view name : kLocalFiles) {
    if (auto ok = refuse_symlink(data_dir / name); !ok) return ok;
  }
  if (auto ok = ensure_owned_private_dir(data_dir); !ok) return ok;
  for (std::string_view name : kLocalFiles) {
    const std::filesystem::path path = data_dir / name;
    if (auto ok = refuse_symlink(path); !ok) return ok;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("forget_remove_failed:" + base::os_error_text(errno));
    }
  }
  return {};
}

}  // namespace kesu::launcher
