// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the test ends, and a way to call one filesystem tool with JSON arguments.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "device-agent/builtin_connectors/filesystem.h"

namespace kesu::device_agent::builtin_connectors::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "kesu-builtin-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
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
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs a filesystem tool; a reason comes back as "reason: TEXT", a result as its compact JSON.
inline std::string run_tool(const std::string& tool, std::string_view arguments_json) {
  auto arguments = base::json::read_free(arguments_json);
  if (!arguments) return "bad test arguments: " + arguments.error().message;
  auto outcome = filesystem_tools(tool, std::move(*arguments));
  if (!outcome) return "reason: " + outcome.error();
  return outcome->serialize();
}

// A JSON string literal of a path or text, for building argument objects.
inline std::string json_string(std::string_view text) {
  return base::json::FreeValue(std::string(text)).dump();
}

// The structured content of a tool result given as compact JSON.
inline base::json::FreeValue structured(const std::string& result_json) {
  return base::json::FreeValue::parse(result_json)
      .value("structuredContent", base::json::FreeValue());
}

inline std::string result_text(const std::string& result_json) {
  auto value = base::json::FreeValue::parse(result_json);
  return value["content"][0]["text"].get<std::string>();
}

}  // namespace kesu::device_agent::builtin_connectors::testing
