// Verification of the speech files: about 240 MB of generated assets (in the sizes of the
// recognition models) checked cold against `openssl dgst -sha256` of the same files in the same
// run (goal: at most 1.1 times its time), and a warm run through the verification cache, which
// reads no model byte (counter hashed_bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/sha256.h"
#include "desktop-shell/speech/assets.h"

namespace {

namespace fs = std::filesystem;
namespace speech = kesu::desktop_shell::speech;

struct Fixture {
  fs::path root;
  speech::SpeechRoots roots;
  std::vector<kesu::desktop_shell::Asset> assets;
  std::string files;  // the paths, for the reference's command line

  Fixture() {
    char pattern[] = "/tmp/kesu-speech-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "speech" / "asr");
    fs::create_directories(root / "Frameworks");
    const std::pair<const char*, std::size_t> sizes[] = {{"asr/encoder.int8.onnx", 155278641},
                                                         {"asr/decoder.onnx", 11309084},
                                                         {"asr/joiner.int8.onnx", 2581422},
                                                         {"asr/extra.onnx", 70000000},
                                                         {"asr/tokens.txt", 58806}};
    std::mt19937_64 random(7);
    for (const auto& [path, bytes] : sizes) {
      std::string data(bytes, '\0');
      for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        const auto v = random();
        std::memcpy(&data[i], &v, 8);
      }
      const fs::path file = root / "speech" / path;
      std::ofstream(file, std::ios::binary) << data;
      assets.push_back({path, bytes, kesu::base::sha256::hex(data).value(), "asr_model"});
      files += " '" + file.native() + "'";
    }
    roots = {root / "Frameworks", root / "speech"};
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyCold(benchmark::State& state) {
  auto& f = fixture();
  const speech::AssetStop stop{false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    speech::HeldLibraries held;
    auto code = speech::verify_assets(f.assets, speech::recognition_selection, f.roots,
                                      std::nullopt, stop, held);
    if (code) state.SkipWithError(code->c_str());
    for (const auto& a : f.assets) bytes += a.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_VerifyCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstReference(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "openssl dgst -sha256" + f.files + " >/dev/null";
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl failed");
    for (const auto& a : f.assets) bytes += a.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OpensslDgstReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyWarm(benchmark::State& state) {
  auto& f = fixture();
  const speech::AssetStop stop{false};
  const fs::path cache = f.root / "cache.json";
  speech::HeldLibraries held;
  (void)speech::verify_assets(f.assets, speech::recognition_selection, f.roots, cache, stop, held);
  double hashed = 0;
  for (auto _ : state) {
    speech::VerifyReport report;
    auto code = speech::verify_assets(f.assets, speech::recognition_selection, f.roots, cache,
                                      stop, held, &report);
    if (code) state.SkipWithError(code->c_str());
    for (const auto& [path, what] : report.lines) {
      if (what != "cached") hashed += 1;
    }
  }
  state.counters["hashed_files"] = hashed;
}
BENCHMARK(BM_VerifyWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
