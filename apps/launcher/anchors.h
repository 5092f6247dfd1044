// Values a deployment builds into the launcher ("anchors"): the build takes them from the file
// named by -DKESU_ANCHORS, or from the development anchors that scripts/make-test-anchors writes
// into build/<preset>/anchors/ (addresses under kesu.test, which no real service answers).
//
//   std::string page(kesu::launcher::anchors::full_installer_page());
#pragma once

#include <string_view>

namespace kesu::launcher::anchors {

// The https address of the download page for full installers, named in the sentence of
// "update_identity_migration_refused".
[[nodiscard]] std::string_view full_installer_page() noexcept;

// The SHA-256 of the login profile the build ships, as 64 lower-case hexadecimal digits: the
// build computes it from the file the anchors name, so the two always match.
[[nodiscard]] std::string_view login_profile_sha256() noexcept;

// The update policy's JSON text exactly as the deployment wrote it, and its pin: the SHA-256 of
// those bytes as 64 lower-case hexadecimal digits, computed by the build.
[[nodiscard]] std::string_view update_policy_text() noexcept;
[[nodiscard]] std::string_view update_policy_sha256() noexcept;

// The 16 ASCII bytes hashed ahead of the machine's UUID into the device registration's
// fingerprint ("word-word-word:"; the build checks the form).
[[nodiscard]] std::string_view machine_fingerprint_prefix() noexcept;

}  // namespace kesu::launcher::anchors
