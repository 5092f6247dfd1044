// Output forms and inputs shared by devlink's launcher commands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/account/enrollment_record.h"
#include "launcher/account/enrollment_seal.h"
#include "launcher/files/document.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"
#include "launcher/startup/launch_mode.h"

namespace kesu::devlink {

// {"detail":…,"kind":…,"network":…,"stage":…}: a launcher failure as the commands print it.
// The modes that take the prerequisites, by their devlink names: "interactive", "login-item",
// "register", "forget-local", "check-prerequisites".
std::optional<launcher::LaunchMode> start_mode_of(std::string_view name);

std::string flow_error_json(const launcher::FlowError& error);
// The document's compact text with its keys in order (its strings are UTF-8: read by the
// strict reader or composed by the launcher).
std::string document_json(const launcher::Document& document);
// Every "token" and "..._token" member, at any depth, becomes "<redacted>".
void redact_tokens(launcher::Document& value);
// Prints the value redacted on a line of its own; 0, or 1 when standard output fails.
int print_redacted(launcher::Document value);
// Prints flow_error_json on standard output; 1.
int print_error(const launcher::FlowError& error);

// The login profile at path, checked against the given pin or else the build's.
std::expected<launcher::NativeOidcProfile, launcher::FlowError> load_profile(
    std::string_view path, std::optional<std::string_view> pin);

// "enrollment.enc" of a data folder and the codec over the key store (its folder constant, so
// HOME or XDG_DATA_HOME decides).
struct EnrollmentStore {
  std::filesystem::path file;
  launcher::EnrollmentCodec codec;
};
std::expected<EnrollmentStore, std::string> open_enrollment_store(std::string_view data_dir);

// The stored record, none when there is no file; or the reader's error.
std::expected<std::optional<launcher::EnrollmentState>, std::string> load_enrollment_record(
    const EnrollmentStore& store);

}  // namespace kesu::devlink
