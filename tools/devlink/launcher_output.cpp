#include "launcher_output.h"

#include <iostream>

#include "base/json/writer.h"
#include "launcher/files/private_files.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {

std::optional<launcher::LaunchMode> start_mode_of(std::string_view name) {
  using launcher::LaunchMode;
  if (name == "interactive") return LaunchMode::interactive;
  if (name == "login-item") return LaunchMode::login_item;
  if (name == "register") return LaunchMode::register_device;
  if (name == "forget-local") return LaunchMode::forget_local;
  if (name == "check-prerequisites") return LaunchMode::check_prerequisites;
  return std::nullopt;
}

std::string flow_error_json(const launcher::FlowError& error) {
  launcher::Document out = launcher::Document::object();
  out["detail"] = launcher::WipedText(error.code);
  out["kind"] = launcher::WipedText(launcher::kind_name(error.kind));
  out["network"] = error.network;
  out["stage"] = launcher::WipedText(error.stage);
  return document_json(out);
}

std::string document_json(const launcher::Document& document) {
  auto text = launcher::write_document(document);
  if (!text) return std::string(base::json::write_error_text(text.error()));
  return std::string(text->view());
}

void redact_tokens(launcher::Document& value) {
  if (!value.is_object()) return;
  for (auto& [key, member] : value.get_ref<launcher::DocumentObject&>()) {
    const std::string_view name(key.data(), key.size());
    if (name == "token" || name.ends_with("_token")) {
      member = "<redacted>";
    } else {
      redact_tokens(member);
    }
  }
}

int print_redacted(launcher::Document value) {
  redact_tokens(value);
  std::cout << document_json(value) << '\n';
  return std::cout.flush() ? 0 : 1;
}

int print_error(const launcher::FlowError& error) {
  std::cout << flow_error_json(error) << '\n';
  return 1;
}

std::expected<launcher::NativeOidcProfile, launcher::FlowError> load_profile(
    std::string_view path, std::optional<std::string_view> pin) {
  const std::string file(path);
  return pin ? launcher::load_native_profile(file, *pin) : launcher::load_native_profile(file);
}

std::expected<EnrollmentStore, std::string> open_enrollment_store(std::string_view data_dir) {
  auto folder = platform::folders::key_store();
  if (!folder) {
    return std::unexpected(std::string("no key store folder: HOME is not an absolute path"));
  }
  return EnrollmentStore{
      std::filesystem::path(data_dir) / launcher::kEnrollmentFile,
      launcher::EnrollmentCodec(
          std::make_shared<platform::keychain::FileKeychain>(std::move(*folder)))};
}

std::expected<std::optional<launcher::EnrollmentState>, std::string> load_enrollment_record(
    const EnrollmentStore& store) {
  std::error_code ec;
  if (std::filesystem::symlink_status(store.file, ec).type() ==
      std::filesystem::file_type::not_found) {
    return std::nullopt;
  }
  auto record = launcher::read_private_file(store.file, store.codec.decode_step());
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<launcher::EnrollmentState>(std::move(*record));
}

}  // namespace kesu::devlink
