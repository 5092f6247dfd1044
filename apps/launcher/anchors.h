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

}  // namespace kesu::launcher::anchors
