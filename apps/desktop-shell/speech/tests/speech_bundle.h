// Test support: a bundle folder with speech files (Contents/MacOS, Frameworks, Resources/speech),
// the manifest of what it holds, and the fake runtimes the build made (KESU_BIN_DIR/../fake-speech).
//
//   TestBundle bundle;
//   bundle.add_runtime("kesu_fake_sherpa");           // fake C API and fake ONNX Runtime
//   bundle.add("asr/tokens.txt", "a 1\n", "token_table");
//   auto roots = locate_speech_roots(bundle.places());
//   auto assets = parse_asset_manifest(bundle.manifest());
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/testing/scratch_dir.h"
#include "desktop-shell/speech/assets.h"

namespace kesu::desktop_shell::speech::testing {

namespace fs = std::filesystem;

inline fs::path fake_speech_dir() {
  const char* bin = std::getenv("KESU_BIN_DIR");
  return fs::path(bin ? bin : ".").parent_path() / "fake-speech";
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ManifestEntry {
  std::string path;
  std::string role;
  fs::path file;
};

class TestBundle {
 public:
  TestBundle() {
    fs::create_directories(contents() / "MacOS");
    fs::create_directories(contents() / "Frameworks");
    fs::create_directories(asset_root());
    std::ofstream(contents() / "MacOS" / "kesu-desktop-shell") << "program";
  }

  [[nodiscard]] fs::path root() const { return dir_.root() / "VAXO.app"; }
  [[nodiscard]] fs::path contents() const { return root() / "Contents"; }
  [[nodiscard]] fs::path frameworks() const { return contents() / "Frameworks"; }
  [[nodiscard]] fs::path asset_root() const { return contents() / "Resources" / "speech"; }
  [[nodiscard]] fs::path scratch() const { return dir_.root(); }

  [[nodiscard]] SpeechPlaces places() const {
    SpeechPlaces p = SpeechPlaces::of_bundle(root());
    p.without_plugins = true;
    return p;
  }

  // A data file under the asset root, listed with its role.
  fs::path add(const std::string& path, const std::string& bytes, const std::string& role) {
    const fs::path file = asset_root() / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    entries_.push_back({path, role, file});
    return file;
  }

  // A library copied into Frameworks under `name`, listed as runtime/NAME.
  fs::path add_library(const fs::path& from, const std::string& name,
                       const std::string& role = "native_runtime") {
    const fs::path file = frameworks() / name;
    fs::copy_file(from, file, fs::copy_options::overwrite_existing);
    entries_.push_back({"runtime/" + name, role, file});
    return file;
  }

  // The fake ONNX Runtime and the named fake C API build.
  void add_runtime(const std::string& c_api_build = "kesu_fake_sherpa") {
    add_library(fake_speech_dir() / "libkesu_fake_onnxruntime.so", "libonnxruntime.so");
    add_library(fake_speech_dir() / ("lib" + c_api_build + ".so"), "libsherpa-onnx-c-api.so");
  }

  // The manifest of the files as they are now.
  [[nodiscard]] std::string manifest() const {
    std::string files;
    for (const auto& e : entries_) {
      const std::string bytes = file_bytes(e.file);
      if (!files.empty()) files += ",";
      files += "{\"path\":\"" + e.path + "\",\"sha256\":\"" + base::sha256::hex(bytes).value() +
               "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"role\":\"" + e.role + "\"}";
    }
    return "{\"schema\":\"vaxo.speech-assets.v1\",\"files\":[" + files + "]}";
  }

 private:
  kesu::testing::ScratchDir dir_{"kesu-speech"};
  std::vector<ManifestEntry> entries_;
};

}  // namespace kesu::desktop_shell::speech::testing
