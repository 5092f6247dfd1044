// Loading the speech runtime with the fake runtimes the build makes: which file is which, the
// conflict with an ONNX Runtime from elsewhere, the exact version, and the missing function.
#include "desktop-shell/speech/runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "desktop-shell/speech/tests/speech_bundle.h"

namespace kesu::desktop_shell::speech {
namespace {

using testing::TestBundle;
namespace fs = std::filesystem;

const AssetStop kNoStop{false};

TEST(SpeechRuntimeSelect, LibrariesAreToldApartByName) {
  const SpeechRoots roots{"/F", "/A"};
  std::vector<Asset> assets;
  for (const char* path :
       {"runtime/libonnxruntime.so", "runtime/libonnxruntime_providers_shared.so",
        "runtime/libOther.so", "runtime/libSherpa-Onnx-C-Api.so", "runtime/libonnxruntime.so.2"}) {
    assets.push_back(Asset{path, 1, "", "native_runtime"});
  }
  assets.push_back(Asset{"asr/tokens.txt", 1, "", "token_table"});
  auto got = select_runtime_libraries(assets, roots);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->onnxruntime_path, "/F/libonnxruntime.so.2");  // a later one replaces
  EXPECT_EQ(got->c_api_path, "/F/libSherpa-Onnx-C-Api.so");
  EXPECT_EQ(got->extra_paths, (std::vector<fs::path>{"/F/libonnxruntime_providers_shared.so",
                                                     "/F/libOther.so"}));
  assets.erase(assets.begin() + 3);
  EXPECT_EQ(select_runtime_libraries(assets, roots),
            std::unexpected(Code("speech_assets_missing")));
}

TEST(SpeechRuntimeConflict, OnlyTheBundlesOnnxRuntimeMayBeLoaded) {
  kesu::testing::ScratchDir dir;
  const fs::path ours = dir.write("F/libonnxruntime.so", "x");
  const fs::path other = dir.write("elsewhere/libonnxruntime.so.1.2", "y");
  const fs::path unrelated = dir.write("elsewhere/libonnxruntimex.txt", "z");
  fs::create_symlink(ours, dir.root() / "link.so");
  struct Case {
    std::vector<std::string> images;
    std::optional<Code> expected;
  } cases[] = {
      {{"/proc/self/exe", "/lib/libc.so.6"}, std::nullopt},
      {{ours.native()}, std::nullopt},
      {{(dir.root() / "link.so").native()}, std::nullopt},  // not named like ONNX Runtime
      {{other.native()}, Code("speech_runtime_conflict")},
      {{unrelated.native()}, std::nullopt},
      {{(dir.root() / "gone/libonnxruntime.so").native()}, Code("speech_runtime_conflict")},
      {{""}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_runtime_conflict(ours, [&] { return c.images; }), c.expected)
        << c.images.front();
  }
  EXPECT_EQ(check_runtime_conflict(dir.root() / "F/none.so", [] { return std::vector<std::string>{}; }),
            "speech_assets_missing");
}

struct Loaded {
  std::expected<std::unique_ptr<RecognizerRuntime>, Code> runtime;
};

std::expected<std::unique_ptr<RecognizerRuntime>, Code> load(const TestBundle& bundle) {
  auto roots = locate_speech_roots(bundle.places());
  EXPECT_TRUE(roots);
  auto assets = parse_asset_manifest(bundle.manifest());
  HeldLibraries held;
  if (auto code = verify_assets(*assets, recognition_selection, *roots, std::nullopt, kNoStop, held)) {
    return std::unexpected(*code);
  }
  auto libs = select_runtime_libraries(*assets, *roots);
  if (!libs) return std::unexpected(libs.error());
  return load_recognition_runtime(*libs, held, kNoStop);
}

TEST(SpeechRuntimeLoad, VersionAndFunctionsOfTheFakeBuilds) {
  struct Case {
    const char* build;
    std::optional<Code> code;
  } cases[] = {
      {"kesu_fake_sherpa", std::nullopt},
      {"kesu_fake_sherpa_rc", Code("speech_runtime_version_mismatch")},
      {"kesu_fake_sherpa_partial", Code("speech_runtime_unavailable")},
  };
  for (const Case& c : cases) {
    TestBundle bundle;
    bundle.add_runtime(c.build);
    auto runtime = load(bundle);
    if (c.code) {
      EXPECT_EQ(runtime, std::unexpected(*c.code)) << c.build;
    } else {
      ASSERT_TRUE(runtime) << runtime.error();
      // Loaded through its verified descriptor, and the image scan still knows it as the bundle's.
      const fs::path ours = fs::canonical(bundle.frameworks() / "libonnxruntime.so");
      bool seen = false;
      for (const std::string& name : loaded_image_names()) {
        if (name.starts_with("/proc/self/fd/") && fs::canonical(name) == ours) seen = true;
      }
      EXPECT_TRUE(seen);
      EXPECT_EQ(check_runtime_conflict(ours), std::nullopt);
      // Another bundle's copy is a conflict while this one is loaded.
      TestBundle second;
      second.add_runtime();
      EXPECT_EQ(load(second), std::unexpected(Code("speech_runtime_conflict")));
      runtime->reset();
      EXPECT_TRUE(load(second));  // released: the other copy may load now
    }
  }
}

TEST(SpeechRuntimeLoad, AnOnnxRuntimeLoadedEarlierFromElsewhereStopsTheLoadBeforeAnyOpen) {
  kesu::testing::ScratchDir dir;
  const fs::path stray = dir.root() / "libonnxruntime.so";
  fs::copy_file(testing::fake_speech_dir() / "libkesu_fake_onnxruntime.so", stray);
  void* handle = ::dlopen(stray.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  TestBundle bundle;
  bundle.add_runtime();
  const auto before = loaded_image_names().size();
  EXPECT_EQ(load(bundle), std::unexpected(Code("speech_runtime_conflict")));
  EXPECT_EQ(loaded_image_names().size(), before);
  ::dlclose(handle);
  EXPECT_TRUE(load(bundle));
}

TEST(SpeechRuntimeConfig, SynthesisPathsBecomeCStringsJoinedByCommas) {
  SynthesisAssets paths{"/F/libsherpa.so", "/A/tts/model.onnx", "/A/tts/lexicon.txt",
                        "/A/tts/tokens.txt", {"/A/tts/date.fst", "/A/tts/number.fst"}};
  auto config = build_tts_config(paths, 3);
  ASSERT_TRUE(config);
  const auto& r = (*config)->record;
  EXPECT_STREQ(r.model.vits.model, "/A/tts/model.onnx");
  EXPECT_STREQ(r.rule_fsts, "/A/tts/date.fst,/A/tts/number.fst");
  EXPECT_EQ(r.model.num_threads, 3);
  EXPECT_FLOAT_EQ(r.model.vits.noise_scale, 0.667F);
  EXPECT_FLOAT_EQ(r.silence_scale, 0.2F);
  EXPECT_EQ(r.max_num_sentences, 1);
  EXPECT_STREQ(r.model.provider, "cpu");

  paths.rule_fsts[1] = "/A/tts/num,ber.fst";
  EXPECT_EQ(build_tts_config(paths, 2), std::unexpected(Code("tts_asset_path_unsupported")));
  paths.rule_fsts[1] = std::string("/A/\xfe");
  EXPECT_EQ(build_tts_config(paths, 2), std::unexpected(Code("speech_asset_path_invalid")));
}

TEST(SpeechWakeCounterTest, ANotifyBetweenReadAndWaitIsNotLost) {
  SpeechWakeCounter counter;
  const auto seen = counter.value();
  counter.notify();
  // Would wait for an hour if the notify had been lost.
  counter.wait_for_change(seen, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(counter.value(), seen + 1);
  const auto start = std::chrono::steady_clock::now();
  counter.wait_for_change(counter.value(), start);  // a passed deadline returns at once
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
