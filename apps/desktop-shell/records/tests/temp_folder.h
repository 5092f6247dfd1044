// A fresh folder under /tmp for the file tests of the shell's records, removed afterwards, with
// small helpers to place files in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kesu::desktop_shell::testing {

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kesu-shell-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `text`, padded with spaces to `size` bytes when asked.
  std::filesystem::path put(const std::filesystem::path& name, std::string_view text,
                            std::size_t size = 0) const {
    const auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(text);
    if (bytes.size() < size) bytes.append(size - bytes.size(), ' ');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;
};

}  // namespace kesu::desktop_shell::testing
