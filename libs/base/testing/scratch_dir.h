// Test support: a fresh private folder for one test, removed with everything in it when the test
// ends, and the small file helpers that tests placing and inspecting files keep needing.
//
//   kesu::testing::ScratchDir dir;                 // /tmp/kesu-test-XXXXXX, mode 0700
//   auto path = dir.write("a/b.json", "{}");       // makes the folders on the way
//   EXPECT_EQ(kesu::testing::read_bytes(path), "{}");
//   EXPECT_EQ(kesu::testing::mode_of(dir.root()), 0700u);
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kesu::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "kesu-test") {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    root_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Tests take rights away from folders to make writes fail: they are given back so that
  // everything can go.
  ~ScratchDir() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] fs::path operator/(std::string_view name) const { return root_ / name; }

  // Writes a file (and its folders), returning its path.
  fs::path write(std::string_view name, std::string_view bytes) const {
    fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  fs::path root_;
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted, for checking that nothing but the expected files is there.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().native());
  std::ranges::sort(names);
  return names;
}

// The permission bits of a path itself (links not followed); ~0 when it cannot be read.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace kesu::testing
