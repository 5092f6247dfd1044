// The real speech runtime from npm (sherpa-onnx-linux-x64 1.13.8) in test bundles laid out as the
// build lays out VAXO.app: checked against the program's own manifest, loaded in order with its
// exact version, refused after a copy from another folder, and without models: no recogniser and
// no synthesis.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "desktop-shell/speech/local_speech.h"
#include "desktop-shell/speech/recognizer.h"
#include "desktop-shell/speech/tests/speech_bundle.h"

namespace kesu::desktop_shell::speech {
namespace {

namespace fs = std::filesystem;
using testing::TestBundle;

fs::path runtime_dir() {
  const char* src = std::getenv("KESU_SOURCE_DIR");
  return fs::path(src ? src : ".") / "apps/desktop-shell/speech/runtime";
}
fs::path package() { return runtime_dir() / "node_modules/sherpa-onnx-linux-x64"; }

// A bundle holding what the build ships, checked with the program's embedded manifest.
struct ShippedBundle {
  TestBundle bundle;
  SpeechSetup setup;
  ShippedBundle() {
    fs::copy_file(package() / "libonnxruntime.so", bundle.frameworks() / "libonnxruntime.so");
    fs::copy_file(package() / "libsherpa-onnx-c-api.so",
                  bundle.frameworks() / "libsherpa-onnx-c-api.so");
    fs::create_directories(bundle.asset_root() / "licenses");
    for (const char* name : {"onnxruntime-LICENSE.txt", "sherpa-onnx-APACHE-2.0.txt"}) {
      fs::copy_file(runtime_dir() / "licenses" / name, bundle.asset_root() / "licenses" / name);
    }
    setup.places = bundle.places();
    setup.cache = bundle.scratch() / "cache.json";
  }
};

class NpmRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(package() / "libonnxruntime.so")) GTEST_SKIP() << "not installed";
  }
};

TEST_F(NpmRuntime, TheShippedFilesVerifyAndLoadWithTheExactVersion) {
  ShippedBundle shipped;
  auto roots = locate_speech_roots(shipped.setup.places);
  ASSERT_TRUE(roots);
  auto assets = parse_asset_manifest(embedded_asset_manifest());
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 4u);
  EXPECT_EQ(assets->front().bytes, 27026609u);
  HeldLibraries held;
  VerifyReport report;
  const StopFlag go{false};
  ASSERT_EQ(verify_assets(*assets, recognition_selection, *roots, shipped.setup.cache, go, held,
                          &report),
            std::nullopt);
  ASSERT_EQ(report.lines.size(), 4u);
  auto libraries = select_runtime_libraries(*assets, *roots);
  ASSERT_TRUE(libraries);
  auto runtime = load_recognition_runtime(*libraries, held, go);
  ASSERT_TRUE(runtime) << runtime.error();
  // ONNX Runtime first: the C API library's need of libonnxruntime.so was met by that image.
  int ours = 0;
  for (const std::string& name : loaded_image_names()) {
    if (name.find("libonnxruntime") != std::string::npos) ++ours;
  }
  EXPECT_EQ(ours, 0);  // no second copy found by name: only the one opened through its descriptor
}

TEST_F(NpmRuntime, WithoutModelsTheRecognizerAndSynthesisAreUnavailable) {
  ShippedBundle shipped;
  const StopFlag go{false};
  auto opener = [](platform::audio_input::Delivered d)
      -> std::expected<std::unique_ptr<platform::audio_input::AudioInput>, std::string> {
    return std::make_unique<platform::audio_input::FixtureInput>(std::move(d));
  };
  EXPECT_EQ(open_local_recognizer(shipped.setup, opener, go, nullptr).error(),
            "local_recognizer_unavailable");
  auto speaker = [](unsigned) -> std::expected<std::unique_ptr<platform::audio_output::AudioOutput>,
                                               std::string> {
    return std::unexpected("unused");
  };
  EXPECT_EQ(open_local_speech(shipped.setup, speaker, go).error(), "tts_assets_missing");
}

TEST_F(NpmRuntime, ACopyLoadedEarlierFromAnotherFolderIsAConflict) {
  ShippedBundle shipped;
  const fs::path elsewhere = shipped.bundle.scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(package() / "libonnxruntime.so", elsewhere / "libonnxruntime.so");
  void* stray = ::dlopen((elsewhere / "libonnxruntime.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(stray, nullptr);
  const StopFlag go{false};
  auto opener = [](platform::audio_input::Delivered d)
      -> std::expected<std::unique_ptr<platform::audio_input::AudioInput>, std::string> {
    return std::make_unique<platform::audio_input::FixtureInput>(std::move(d));
  };
  EXPECT_EQ(open_local_recognizer(shipped.setup, opener, go, nullptr).error(),
            "speech_runtime_conflict");
  ::dlclose(stray);
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
