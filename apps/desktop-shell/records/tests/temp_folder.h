// A fixture for the file tests of the shell's records: a scratch folder, and small helpers to
// place files in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing/scratch_dir.h"

namespace kesu::desktop_shell::testing {

class TempFolder : public ::testing::Test {
 protected:
  // Writes `text`, padded with spaces to `size` bytes when asked.
  std::filesystem::path put(const std::filesystem::path& name, std::string_view text,
                            std::size_t size = 0) const {
    std::string bytes(text);
    if (bytes.size() < size) bytes.append(size - bytes.size(), ' ');
    return scratch_.write(name.native(), bytes);
  }
  static std::string contents(const std::filesystem::path& path) {
    return kesu::testing::read_bytes(path);
  }
  static unsigned mode_of(const std::filesystem::path& path) {
    return kesu::testing::mode_of(path);
  }

  kesu::testing::ScratchDir scratch_{"kesu-shell-files"};
  const std::filesystem::path dir_ = scratch_.root();
};

}  // namespace kesu::desktop_shell::testing
