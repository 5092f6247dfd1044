#include "launcher/account/child_configs.h"

#include "launcher/files/private_files.h"

namespace kesu::launcher {
namespace {

Document text_or_empty(const EnrollmentState& state, std::string_view key) {
  const Document* value = find_member(state, key);
  return value && value->is_string() ? *value : Document(WipedText());
}

}  // namespace

std::string config_endpoint_text(const base::url::Url& endpoint) {
  std::string text = endpoint.href();
  while (text.ends_with('/')) text.pop_back();
  return text;
}

Document device_config(const EnrollmentState& state, const base::url::Url& endpoint) {
  Document config = Document::object();
  config["device_id"] = text_or_empty(state, "device_id");
  config["endpoint"] = WipedText(config_endpoint_text(endpoint));
  config["tenant_id"] = text_or_empty(state, "tenant_id");
  return config;
}

Document shell_config(const EnrollmentState& state, const base::url::Url& endpoint,
                      const NativeOidcProfile* profile) {
  Document config = Document::object();
  config["device_id"] = text_or_empty(state, "device_id");
  config["endpoint"] = WipedText(config_endpoint_text(endpoint));
  config["first_enrollment"] = registration_pending_flag(state);
  const Document* email_login = find_member(state, "email_login");
  const bool identity =
      profile && email_login && email_login->is_boolean() && email_login->get<bool>();
  config["identity_account_base"] =
      identity ? Document(WipedText(profile->account_base)) : Document(nullptr);
  config["identity_issuer"] = identity ? Document(WipedText(profile->issuer)) : Document(nullptr);
  return config;
}

std::expected<void, std::string> write_child_configs(const std::filesystem::path& data_dir,
                                                     const EnrollmentState& state,
                                                     const base::url::Url& endpoint,
                                                     const NativeOidcProfile* profile) {
  if (auto ok = write_json_file(data_dir, kDeviceConfigFile, device_config(state, endpoint)); !ok) {
    return ok;
  }
  return write_json_file(data_dir, kShellConfigFile, shell_config(state, endpoint, profile));
}

}  // namespace kesu::launcher
