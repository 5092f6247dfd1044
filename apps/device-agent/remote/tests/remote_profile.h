// Test support: a scratch device profile folder with a file-backed key store of its own, for the
// tests that read and write the sealed remote-control configuration.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/testing/scratch_dir.h"
#include "device-agent/remote/state_files.h"
#include "platform/linux/file_keychain.h"

namespace kesu::device_agent::remote::testing {

inline constexpr std::string_view kDevice = "dev-1";

struct RemoteProfile {
  kesu::testing::ScratchDir dir{"kesu-remote"};
  fs::path profile = dir / "profile";
  platform::keychain::FileKeychain keychain{dir / "keychain"};

  RemoteProfile() { fs::create_directory(profile); }
  [[nodiscard]] fs::path config_path() const { return profile / kRemoteConfigFile; }
  // The configuration as readers see it.
  [[nodiscard]] records::RemoteControlConfig load() {
    return *load_remote_config(profile, kDevice, keychain);
  }
};

}  // namespace kesu::device_agent::remote::testing
