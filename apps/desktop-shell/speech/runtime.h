// Loading the speech runtime (the sherpa-onnx C API library and ONNX Runtime 1.13.8) from the
// bundle's Frameworks folder after its files were verified: which files are which, refusing a
// second ONNX Runtime already in the process, opening them through the descriptors they were
// verified through, the exact version, and the functions each side needs. Recognition and
// synthesis load separately, each holding its own opens; releasing one closes only its own.
//
//   auto libs = select_runtime_libraries(assets, roots);
//   auto runtime = load_recognition_runtime(*libs, held, stop);   // after verify_assets
//   runtime->create_recognizer(config) ...
//
// Voice engine thread; the wake counter from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "desktop-shell/speech/assets.h"
#include "desktop-shell/speech/sherpa_abi.h"

namespace kesu::desktop_shell::speech {

inline constexpr std::string_view kExpectedRuntimeVersion = "1.13.8";

struct RuntimeLibraries {
  std::filesystem::path onnxruntime_path;
  std::vector<std::filesystem::path> extra_paths;
  std::filesystem::path c_api_path;
};

// From the `native_runtime` assets in manifest order: a name holding "sherpa-onnx-c-api" is the
// C API, else one holding "providers" an extra library, else one holding "onnxruntime" ONNX
// Runtime, else an extra library (ASCII case ignored; a later C API or ONNX Runtime replaces an
// earlier one). "speech_assets_missing" without both.
[[nodiscard]] std::expected<RuntimeLibraries, Code> select_runtime_libraries(
    const std::vector<Asset>& assets, const SpeechRoots& roots);

// One image loaded in the process: its name as the loader knows it.
using ImageNames = std::function<std::vector<std::string>()>;
// The process's images (dl_iterate_phdr; the program itself as /proc/self/exe).
[[nodiscard]] std::vector<std::string> loaded_image_names();

// Nothing when every loaded "libonnxruntime…" library (a name ending ".so" or holding ".so.")
// is the file at `onnxruntime_path`; "speech_runtime_conflict" when one is another file or does
// not resolve; "speech_assets_missing" when the path itself does not resolve. Names of the form
// /proc/self/fd/N (libraries opened through their verified descriptor) resolve through it.
[[nodiscard]] std::optional<Code> check_runtime_conflict(
    const std::filesystem::path& onnxruntime_path, const ImageNames& images = loaded_image_names);

// One library opened with RTLD_NOW | RTLD_LOCAL, closed when dropped; opened through the verified
// descriptor when one is held for the path.
class SpeechLibrary {
 public:
  SpeechLibrary(void* handle, base::UniqueFd fd) : handle_(handle), fd_(std::move(fd)) {}
  SpeechLibrary(SpeechLibrary&& other) noexcept;
  SpeechLibrary& operator=(SpeechLibrary&&) = delete;
  ~SpeechLibrary();
  [[nodiscard]] void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  base::UniqueFd fd_;
};

// "speech_runtime_unavailable" on any failure (the loader's text is not kept). A held descriptor
// for the path is taken out of `held` and opened instead of the path.
[[nodiscard]] std::expected<SpeechLibrary, Code> open_speech_library(
    const std::filesystem::path& path, HeldLibraries& held);

// The function's address, or the loader's error text (which every caller drops).
[[nodiscard]] std::expected<void*, std::string> resolve_speech_symbol(void* handle,
                                                                     const char* name);

struct RecognitionFunctions {
  sherpa::CreateOnlineRecognizer create_recognizer = nullptr;
  sherpa::DestroyOnlineRecognizer destroy_recognizer = nullptr;
  sherpa::CreateOnlineStream create_stream = nullptr;
  sherpa::DestroyOnlineStream destroy_stream = nullptr;
  sherpa::OnlineStreamAcceptWaveform accept_waveform = nullptr;
  sherpa::IsOnlineStreamReady is_ready = nullptr;
  sherpa::DecodeOnlineStream decode = nullptr;
  sherpa::GetOnlineStreamResultAsJson result_json = nullptr;
  sherpa::DestroyOnlineStreamResultJson destroy_result_json = nullptr;
  sherpa::OnlineStreamReset reset = nullptr;
  sherpa::OnlineStreamIsEndpoint is_endpoint = nullptr;
};

struct SynthesisFunctions {
  sherpa::CreateOfflineTts create = nullptr;
  sherpa::DestroyOfflineTts destroy = nullptr;
  sherpa::OfflineTtsSampleRate sample_rate = nullptr;
  sherpa::OfflineTtsGenerateWithConfig generate = nullptr;
  sherpa::DestroyOfflineTtsGeneratedAudio destroy_audio = nullptr;
};

// The opened libraries of one side, closed in the order C API, extra libraries, ONNX Runtime.
class OpenedLibraries {
 public:
  OpenedLibraries() = default;
  OpenedLibraries(OpenedLibraries&&) noexcept = default;
  OpenedLibraries& operator=(OpenedLibraries&&) noexcept;
  ~OpenedLibraries() { close(); }
  void close();
  std::list<SpeechLibrary> in_open_order;  // ONNX Runtime, extra libraries, C API
};

// The recognition side: libraries, functions, recogniser and stream. Released stream first,
// then the recogniser, then the libraries.
class RecognizerRuntime {
 public:
  RecognizerRuntime(OpenedLibraries libraries, RecognitionFunctions functions)
      : libraries_(std::move(libraries)), fn_(functions) {}
  RecognizerRuntime(const RecognizerRuntime&) = delete;
  RecognizerRuntime& operator=(const RecognizerRuntime&) = delete;
  ~RecognizerRuntime();

  [[nodiscard]] const RecognitionFunctions& functions() const { return fn_; }
  const sherpa::OnlineRecognizer* recognizer = nullptr;
  const sherpa::OnlineStream* stream = nullptr;

 private:
  OpenedLibraries libraries_;
  RecognitionFunctions fn_;
};

// Loads the recognition side up to its function look-ups. Codes: those of
// check_runtime_conflict, "speech_runtime_unavailable", "speech_runtime_version_mismatch",
// "voice_cancelled".
[[nodiscard]] std::expected<std::unique_ptr<RecognizerRuntime>, Code> load_recognition_runtime(
    const RuntimeLibraries& libraries, HeldLibraries& held, const AssetStop& stop,
    const ImageNames& images = loaded_image_names);

// The synthesis configuration with the C strings it points into.
struct TtsConfig {
  std::string model, lexicon, tokens, rule_fsts;
  sherpa::OfflineTtsConfig record{};
};
// "speech_asset_path_invalid" (not UTF-8 or a NUL byte), "tts_asset_path_unsupported" (a comma:
// the rule FSTs are joined with ",").
[[nodiscard]] std::expected<std::unique_ptr<TtsConfig>, Code> build_tts_config(
    const SynthesisAssets& paths, std::int32_t threads);

// What the synthesizer hands each chunk of samples to; false asks it to stop.
using ChunkSink = std::function<bool(std::span<const float>)>;
struct ChunkCallbackArg {
  ChunkSink* sink = nullptr;
  bool stopped = false;
};
extern "C" std::int32_t tts_chunk_callback(const float* samples, std::int32_t n, float progress,
                                           void* arg);

class SynthesizerRuntime {
 public:
  SynthesizerRuntime(OpenedLibraries libraries, SynthesisFunctions functions,
                     const sherpa::OfflineTts* tts, std::uint32_t rate)
      : libraries_(std::move(libraries)), fn_(functions), tts_(tts), rate_(rate) {}
  SynthesizerRuntime(const SynthesizerRuntime&) = delete;
  SynthesizerRuntime& operator=(const SynthesizerRuntime&) = delete;
  ~SynthesizerRuntime();

  [[nodiscard]] std::uint32_t sample_rate() const { return rate_; }
  // Generates the text, handing each chunk to `sink`. "voice_text_capacity_exceeded" for a NUL
  // byte, "tts_failed" when generation gives nothing and the sink did not stop it.
  [[nodiscard]] std::optional<Code> synthesize(std::string_view text, ChunkSink sink);

 private:
  OpenedLibraries libraries_;
  SynthesisFunctions fn_;
  const sherpa::OfflineTts* tts_;
  std::uint32_t rate_;
};

// Loads the synthesis side and creates the synthesizer. Codes: "tts_runtime_unavailable",
// "tts_runtime_version_mismatch", "tts_model_unavailable", those of build_tts_config and
// check_runtime_conflict, "voice_cancelled".
[[nodiscard]] std::expected<std::unique_ptr<SynthesizerRuntime>, Code> load_synthesis_runtime(
    const RuntimeLibraries& libraries, const SynthesisAssets& paths, std::int32_t threads,
    HeldLibraries& held, const AssetStop& stop, const ImageNames& images = loaded_image_names);

// A counter whose every change wakes its waiters; a waiter reads it, checks its condition, and
// waits only while the value has not moved, so no notify between check and wait is lost.
class SpeechWakeCounter {
 public:
  void notify();
  [[nodiscard]] std::uint64_t value();
  // Returns once the counter differs from `seen` or the deadline has passed.
  void wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t counter_ = 0;
};

}  // namespace kesu::desktop_shell::speech
