// The configuration files of the launcher's two children, derived from the enrollment record:
// "device.json" for the device agent ({"device_id","endpoint","tenant_id"}) and "shell.json" for
// the desktop shell ({"device_id","endpoint","first_enrollment","identity_account_base",
// "identity_issuer"}). Both are compact JSON with sorted keys, mode 0600, replaced atomically in
// the launcher's data folder; neither ever holds a token (the agent's reaches it in its
// environment, the shell's over the session socket).
//
//   auto endpoint = validate_endpoint(*endpoint_text, development);     // startup/prerequisites.h
//   if (auto ok = write_child_configs(data_dir, state, *endpoint, profile); !ok) return ok;
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "launcher/account/enrollment_record.h"
#include "launcher/login/profile.h"

namespace kesu::launcher {

// The endpoint as the children read it: the URL's normal text with every trailing "/" removed
// ("https://api.example.com:8443").
[[nodiscard]] std::string config_endpoint_text(const base::url::Url& endpoint);

// {"device_id","endpoint","tenant_id"}; a device or tenant id that is not a text is written "".
[[nodiscard]] Document device_config(const EnrollmentState& state, const base::url::Url& endpoint);

// {"device_id","endpoint","first_enrollment","identity_account_base","identity_issuer"}; the
// identity members are the profile's account base and issuer when the state's email_login is
// true and a profile is given, else null.
[[nodiscard]] Document shell_config(const EnrollmentState& state, const base::url::Url& endpoint,
                                    const NativeOidcProfile* profile);

// Writes "device.json", then "shell.json", in the data folder; the first failure's text.
[[nodiscard]] std::expected<void, std::string> write_child_configs(
    const std::filesystem::path& data_dir, const EnrollmentState& state,
    const base::url::Url& endpoint, const NativeOidcProfile* profile);

}  // namespace kesu::launcher
