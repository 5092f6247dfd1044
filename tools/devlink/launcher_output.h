// Output forms and inputs shared by devlink's launcher commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/files/document.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::devlink {

// {"detail":…,"kind":…,"network":…,"stage":…}: a launcher failure as the commands print it.
std::string flow_error_json(const launcher::FlowError& error);
// The document's compact text with its keys in order (its strings are UTF-8: read by the
// strict reader or composed by the launcher).
std::string document_json(const launcher::Document& document);
// Every "token" and "..._token" member, at any depth, becomes "<redacted>".
void redact_tokens(launcher::Document& value);

// The login profile at path, checked against the given pin or else the build's.
std::expected<launcher::NativeOidcProfile, launcher::FlowError> load_profile(
    std::string_view path, std::optional<std::string_view> pin);

}  // namespace kesu::devlink
