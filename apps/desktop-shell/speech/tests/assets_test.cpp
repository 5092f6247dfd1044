// The speech files against the manifest: where each lies, what each use verifies, and the
// verification cache that spares unchanged models a second hashing while libraries are hashed
// every time.
#include "desktop-shell/speech/assets.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop-shell/speech/tests/speech_bundle.h"

namespace kesu::desktop_shell::speech {
namespace {

using testing::TestBundle;
namespace fs = std::filesystem;

const AssetStop kGo{false};

struct Verified {
  std::optional<Code> code;
  std::vector<std::pair<std::string, std::string>> lines;
  HeldLibraries held;
};

Verified verify(const TestBundle& bundle, const std::optional<fs::path>& cache,
                const AssetSelection& selection = recognition_selection) {
  Verified out;
  auto roots = locate_speech_roots(bundle.places());
  EXPECT_TRUE(roots) << roots.error();
  auto assets = parse_asset_manifest(bundle.manifest());
  EXPECT_TRUE(assets);
  VerifyReport report;
  out.code = verify_assets(*assets, selection, *roots, cache, kGo, out.held, &report);
  out.lines = report.lines;
  return out;
}

void set_mtime(const fs::path& path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(SpeechAssetPaths, LibrariesComeFromFrameworksAndTheRestFromTheAssetRoot) {
  const SpeechRoots roots{"/b/Contents/Frameworks", "/b/Contents/Resources/speech"};
  struct Case {
    std::string path, role, expected;  // expected empty: invalid
  } cases[] = {
      {"runtime/libonnxruntime.so", "native_runtime", "/b/Contents/Frameworks/libonnxruntime.so"},
      {"deep/er/libx.so", "tts_runtime", "/b/Contents/Frameworks/libx.so"},
      {"runtime/", "native_runtime", ""},
      {"asr/tokens.txt", "token_table", "/b/Contents/Resources/speech/asr/tokens.txt"},
      {"asr//tokens.txt", "token_table", ""},
      {"asr/./tokens.txt", "token_table", ""},
      {"asr/", "asr_model", ""},
      {"../x", "license", ""},
      {"a..b", "license", ""},
      {"a\\b", "license", ""},
      {"c:x", "license", ""},
      {"/etc/passwd", "license", ""},
      {"", "license", ""},
  };
  for (const Case& c : cases) {
    auto got = resolve_asset_path(roots, Asset{c.path, 1, "", c.role});
    if (c.expected.empty()) {
      EXPECT_EQ(got, std::unexpected(Code("speech_asset_manifest_invalid"))) << c.path;
    } else {
      EXPECT_EQ(got, fs::path(c.expected)) << c.path;
    }
  }
}

TEST(SpeechAssetManifest, TheEmbeddedManifestParsesAndBrokenOnesAreRefused) {
  EXPECT_TRUE(parse_asset_manifest(embedded_asset_manifest()));
  for (const char* text : {"", "{}", "{\"files\":[{\"path\":\"a\"}]}", "{\"files\":[]} x",
                           "{\"files\":[],\"files\":[]}"}) {
    EXPECT_EQ(parse_asset_manifest(text), std::unexpected(Code("speech_asset_manifest_invalid")))
        << text;
  }
}

TEST(SpeechAssetVerify, SecondRunHashesLibrariesButNoModelAndATouchedFileAlone) {
  TestBundle bundle;
  bundle.add_runtime();
  const fs::path encoder = bundle.add("asr/encoder.int8.onnx", std::string(200000, 'e'),
                                      "asr_model");
  bundle.add("asr/tokens.txt", "a 1\n", "token_table");
  bundle.add("licenses/x.txt", "licence", "license");
  bundle.add("tts/model.onnx", "not verified for recognition", "tts_model");
  const fs::path cache = bundle.scratch() / "data" / "speech-verify-cache.json";

  auto first = verify(bundle, cache);
  ASSERT_EQ(first.code, std::nullopt);
  ASSERT_EQ(first.lines.size(), 5u);  // the tts_ file is not selected
  for (const auto& [path, what] : first.lines) EXPECT_TRUE(what.starts_with("hashed ")) << path;
  EXPECT_EQ(first.held.size(), 2u);  // both libraries stay open for loading

  auto second = verify(bundle, cache);
  ASSERT_EQ(second.code, std::nullopt);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"runtime/libonnxruntime.so", "hashed " + std::to_string(fs::file_size(bundle.frameworks() /
                                                                           "libonnxruntime.so"))},
      {"runtime/libsherpa-onnx-c-api.so",
       "hashed " + std::to_string(fs::file_size(bundle.frameworks() / "libsherpa-onnx-c-api.so"))},
      {"asr/encoder.int8.onnx", "cached"},
      {"asr/tokens.txt", "cached"},
      {"licenses/x.txt", "cached"}};
  EXPECT_EQ(second.lines, expected);

  timespec later = mtime_of(encoder);
  later.tv_sec += 10;
  set_mtime(encoder, later);
  auto third = verify(bundle, cache);
  ASSERT_EQ(third.code, std::nullopt);
  expected[2].second = "hashed 200000";
  EXPECT_EQ(third.lines, expected);
  EXPECT_EQ(verify(bundle, cache).lines[2].second, "cached");
}

TEST(SpeechAssetVerify, ShortFileAndChangedBytesAreMismatches) {
  TestBundle bundle;
  const fs::path tokens = bundle.add("asr/tokens.txt", "abcdef", "token_table");
  const std::string manifest = bundle.manifest();
  auto roots = locate_speech_roots(bundle.places());
  ASSERT_TRUE(roots);
  auto assets = parse_asset_manifest(manifest);
  HeldLibraries held;
  VerifyReport report;

  std::ofstream(tokens, std::ios::binary | std::ios::trunc) << "abcde";  // one byte short
  EXPECT_EQ(verify_assets(*assets, recognition_selection, *roots, std::nullopt, kGo, held, &report),
            "speech_asset_hash_mismatch");
  EXPECT_TRUE(report.lines.empty());  // refused on its size, before any read

  std::ofstream(tokens, std::ios::binary | std::ios::trunc) << "abcdeX";
  EXPECT_EQ(verify_assets(*assets, recognition_selection, *roots, std::nullopt, kGo, held),
            "speech_asset_hash_mismatch");
  fs::remove(tokens);
  EXPECT_EQ(verify_assets(*assets, recognition_selection, *roots, std::nullopt, kGo, held),
            "speech_assets_missing");
  const AssetStop stop{true};
  EXPECT_EQ(verify_assets(*assets, recognition_selection, *roots, std::nullopt, stop, held),
            "voice_cancelled");
}

TEST(SpeechAssetVerify, ALibraryRewrittenWithTheSameSizeAndTimeIsCaught) {
  TestBundle bundle;
  bundle.add_runtime();
  const fs::path model = bundle.add("asr/decoder.onnx", "model-bytes", "asr_model");
  const fs::path cache = bundle.scratch() / "cache.json";
  ASSERT_EQ(verify(bundle, cache).code, std::nullopt);
  const std::string manifest = bundle.manifest();

  // Same size, same modification time, other bytes.
  const fs::path library = bundle.frameworks() / "libsherpa-onnx-c-api.so";
  const timespec when = mtime_of(library);
  std::string bytes = testing::file_bytes(library);
  bytes[bytes.size() / 2] ^= 0x5a;
  std::ofstream(library, std::ios::binary | std::ios::trunc) << bytes;
  set_mtime(library, when);

  auto roots = locate_speech_roots(bundle.places());
  auto assets = parse_asset_manifest(manifest);
  HeldLibraries held;
  EXPECT_EQ(verify_assets(*assets, recognition_selection, *roots, cache, kGo, held),
            "speech_asset_hash_mismatch");
  EXPECT_TRUE(held.empty());  // nothing of a failed verification stays open
  (void)model;
}

TEST(SpeechAssetVerify, SynthesisSelectsItsOwnFiles) {
  TestBundle bundle;
  auto roots = locate_speech_roots(bundle.places());
  ASSERT_TRUE(roots);
  auto with = [](std::vector<std::pair<std::string, std::string>> files) {
    std::vector<Asset> out;
    for (auto& [path, role] : files) out.push_back(Asset{path, 0, "", role});
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> data = {
      {"tts/lexicon.txt", "tts_data"},
      {"tts/tokens.txt", "tts_data"},
      {"tts/date.fst", "tts_data"},
      {"tts/number.fst", "tts_data"}};
  auto full = data;
  full.push_back({"runtime/libsherpa-onnx-c-api.so", "tts_runtime"});
  full.push_back({"tts/model.onnx", "tts_model"});

  auto picked = select_synthesis_assets(*roots, with(full));
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->runtime, roots->frameworks / "libsherpa-onnx-c-api.so");
  EXPECT_EQ(picked->rule_fsts,
            (std::vector<fs::path>{roots->asset_root / "tts/date.fst",
                                   roots->asset_root / "tts/number.fst"}));

  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string code;
  } cases[] = {
      {data, "tts_assets_missing"},  // no runtime (the shipped manifest's case)
      {{{"runtime/a.so", "tts_runtime"}, {"tts/m", "tts_model"}}, "tts_assets_missing"},
      {{{"runtime/a.so", "tts_runtime"}, {"runtime/b.so", "tts_runtime"}},
       "speech_asset_manifest_invalid"},
      {{{"lib/a.so", "tts_runtime"}, {"tts/m", "tts_model"}}, "speech_asset_manifest_invalid"},
      {{{"runtime/a.so", "tts_runtime"}, {"model/m", "tts_model"}},
       "speech_asset_manifest_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_synthesis_assets(*roots, with(c.files)), std::unexpected(Code(c.code)))
        << c.code;
  }
  EXPECT_EQ(select_synthesis_assets(*roots, *parse_asset_manifest(embedded_asset_manifest())),
            std::unexpected(Code("tts_assets_missing")));
  EXPECT_EQ(synthesis_code("speech_asset_hash_mismatch"), "tts_asset_hash_mismatch");
  EXPECT_EQ(synthesis_code("voice_cancelled"), "voice_cancelled");
}

TEST(SpeechRootsTest, VoiceOffPluginLibrariesAndMissingFolders) {
  TestBundle bundle;
  // A plugins folder whose choice turns voice off.
  const fs::path plugins = bundle.scratch() / "plugins";
  fs::create_directories(plugins);
  std::ofstream(plugins / "plugins-choice.json") << "{\"voice\":false}";
  SpeechPlaces places = SpeechPlaces::of_bundle(bundle.root());
  places.plugins_dir = plugins;
  EXPECT_EQ(locate_speech_roots(places), std::unexpected(Code("voice_plugin_off")));

  // Without a choice file voice is on; no voice plugin: the bundle's own folders.
  fs::remove(plugins / "plugins-choice.json");
  auto roots = locate_speech_roots(places);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(roots->asset_root, fs::canonical(bundle.asset_root()));

  fs::remove_all(bundle.asset_root());
  EXPECT_EQ(locate_speech_roots(bundle.places()), std::unexpected(Code("speech_assets_missing")));
  SpeechPlaces bare;
  bare.executable = "kesu-desktop-shell";
  bare.without_plugins = true;
  EXPECT_EQ(locate_speech_roots(bare), std::unexpected(Code("speech_asset_path_invalid")));
}

TEST(SpeechRootsTest, AVoicePluginsSpeechFolderIsTheAssetRootButHoldsNoLibrary) {
  TestBundle bundle;
  const fs::path plugins = bundle.scratch() / "plugins";
  const fs::path speech = plugins / "my.voice" / "speech";
  fs::create_directories(speech / "runtime");
  std::ofstream(plugins / "my.voice" / "vaxo-plugin.json")
      << R"({"schema":1,"id":"my.voice","name":"V","version":"1","kind":"voice"})";
  SpeechPlaces places = SpeechPlaces::of_bundle(bundle.root());
  places.plugins_dir = plugins;
  auto roots = locate_speech_roots(places);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(roots->asset_root, fs::canonical(speech));
  EXPECT_EQ(roots->frameworks, fs::canonical(bundle.frameworks()));
  for (const char* name : {"runtime/libonnxruntime.SO", "libx.so.1", "runtime/a.so"}) {
    std::ofstream(speech / name) << "x";
    EXPECT_EQ(locate_speech_roots(places), std::unexpected(Code("speech_runtime_conflict"))) << name;
    fs::remove(speech / name);
  }
  std::ofstream(speech / ".so") << "x";  // a dot file, no extension
  std::ofstream(speech / "notes.solid") << "x";
  EXPECT_TRUE(locate_speech_roots(places));
}

TEST(SpeechAssetText, CStringsAndLinks) {
  EXPECT_EQ(asset_path_cstring("/a/b"), std::string("/a/b"));
  EXPECT_EQ(asset_path_cstring(std::string("/a/\xff")),
            std::unexpected(Code("speech_asset_path_invalid")));
  EXPECT_EQ(asset_path_cstring(std::string("/a\0b", 4)),
            std::unexpected(Code("speech_asset_path_invalid")));
  kesu::testing::ScratchDir dir;
  const fs::path target = dir.write("t", "x");
  fs::create_symlink(target, dir.root() / "l");
  EXPECT_TRUE(path_is_symlink(dir.root() / "l"));
  EXPECT_FALSE(path_is_symlink(target));
  EXPECT_FALSE(path_is_symlink(dir.root() / "none"));
  EXPECT_EQ(canonical_cache_key(dir.root() / "l"), fs::canonical(target).native());
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
