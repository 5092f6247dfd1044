#include "desktop-shell/speech/runtime.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace kesu::desktop_shell::speech {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFdPrefix = "/proc/self/fd/";

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return base::text::decode_utf8_lossy(slash == std::string_view::npos ? path
                                                                       : path.substr(slash + 1));
}

bool names_onnxruntime(const std::string& file_name) {
  return file_name.starts_with("libonnxruntime") &&
         (file_name.ends_with(".so") || file_name.find(".so.") != std::string::npos);
}

std::string fd_name(int fd) { return std::string(kFdPrefix) + std::to_string(fd); }

bool image_loaded(const std::string& name) {
  for (const std::string& image : loaded_image_names()) {
    if (image == name) return true;
  }
  return false;
}

// Descriptors whose library outlived its last close (a library the loader keeps): kept open so
// that the image's name /proc/self/fd/N keeps naming that file.
void keep_forever(base::UniqueFd fd) {
  static std::mutex mutex;
  static std::vector<base::UniqueFd>* kept = new std::vector<base::UniqueFd>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(fd));
}

template <typename F>
bool look_up(void* handle, const char* name, F& out) {
  auto address = resolve_speech_symbol(handle, name);
  if (!address) return false;
  out = reinterpret_cast<F>(*address);
  return true;
}

struct Opened {
  OpenedLibraries libraries;
  void* c_api = nullptr;
};

// ONNX Runtime, then the extra libraries, then the side's C API library, reading the stop flag
// after each; the version rule on the C API library.
std::expected<Opened, Code> open_side(const fs::path& onnxruntime,
                                      const std::vector<fs::path>& extra, const fs::path& c_api,
                                      HeldLibraries& held, const AssetStop& stop,
                                      const ImageNames& images, bool synthesis) {
  if (auto code = check_runtime_conflict(onnxruntime, images)) return std::unexpected(*code);
  const Code unavailable = synthesis ? "tts_runtime_unavailable" : "speech_runtime_unavailable";
  Opened out;
  auto open_one = [&](const fs::path& path) -> std::optional<Code> {
    auto library = open_speech_library(path, held);
    if (!library) return unavailable;
    out.libraries.in_open_order.push_back(std::move(*library));
    if (stop.load()) return Code("voice_cancelled");
    return std::nullopt;
  };
  if (auto code = open_one(onnxruntime)) return std::unexpected(*code);
  for (const fs::path& path : extra) {
    if (auto code = open_one(path)) return std::unexpected(*code);
  }
  if (auto code = open_one(c_api)) return std::unexpected(*code);
  out.c_api = out.libraries.in_open_order.back().handle();

  const Code mismatch =
      synthesis ? "tts_runtime_version_mismatch" : "speech_runtime_version_mismatch";
  sherpa::GetVersionStr version = nullptr;
  if (!look_up(out.c_api, "SherpaOnnxGetVersionStr", version)) return std::unexpected(mismatch);
  const char* text = version();
  if (!text || std::string_view(text) != kExpectedRuntimeVersion) {
    return std::unexpected(mismatch);
  }
  return out;
}

}  // namespace

std::expected<RuntimeLibraries, Code> select_runtime_libraries(const std::vector<Asset>& assets,
                                                               const SpeechRoots& roots) {
  RuntimeLibraries out;
  bool have_c_api = false;
  bool have_onnxruntime = false;
  for (const Asset& asset : assets_with_role(assets, "native_runtime")) {
    auto path = resolve_asset_path(roots, asset);
    if (!path) return std::unexpected(path.error());
    const std::string name = base::text::ascii_lower(path->filename().native());
    if (name.find("sherpa-onnx-c-api") != std::string::npos) {
      out.c_api_path = *path;
      have_c_api = true;
    } else if (name.find("providers") != std::string::npos) {
      out.extra_paths.push_back(*path);
    } else if (name.find("onnxruntime") != std::string::npos) {
      out.onnxruntime_path = *path;
      have_onnxruntime = true;
    } else {
      out.extra_paths.push_back(*path);
    }
  }
  if (!have_c_api || !have_onnxruntime) return std::unexpected("speech_assets_missing");
  return out;
}

std::vector<std::string> loaded_image_names() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& out = *static_cast<std::vector<std::string>*>(data);
        const char* name = info->dlpi_name;
        if (name && *name) {
          out.emplace_back(name);
        } else if (out.empty()) {
          out.emplace_back("/proc/self/exe");  // the program itself comes first, unnamed
        }
        return 0;
      },
      &names);
  return names;
}

std::optional<Code> check_runtime_conflict(const fs::path& onnxruntime_path,
                                           const ImageNames& images) {
  const auto ours = real_path(onnxruntime_path.native());
  if (!ours) return "speech_assets_missing";
  for (const std::string& image : images()) {
    if (image.empty()) continue;
    std::string name = last_component(image);
    if (image.starts_with(kFdPrefix)) {
      // Opened through its verified descriptor: the descriptor names the file.
      const auto target = real_path(image);
      if (!target) continue;
      name = last_component(*target);
    }
    if (!names_onnxruntime(name)) continue;
    const auto theirs = real_path(image);
    if (!theirs || *theirs != *ours) return "speech_runtime_conflict";
  }
  return std::nullopt;
}

SpeechLibrary::SpeechLibrary(SpeechLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), fd_(std::move(other.fd_)) {}

SpeechLibrary::~SpeechLibrary() {
  if (handle_) ::dlclose(handle_);
  if (fd_.ok() && image_loaded(fd_name(fd_.get()))) keep_forever(std::move(fd_));
}

std::expected<SpeechLibrary, Code> open_speech_library(const fs::path& path, HeldLibraries& held) {
  base::UniqueFd fd;
  std::string name = path.native();
  if (auto it = held.find(path); it != held.end()) {
    fd = std::move(it->second);
    held.erase(it);
    name = fd_name(fd.get());
  }
  if (name.find('\0') != std::string::npos) return std::unexpected("speech_runtime_unavailable");
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    (void)::dlerror();  // the loader's text is not kept
    return std::unexpected("speech_runtime_unavailable");
  }
  return SpeechLibrary(handle, std::move(fd));
}

std::expected<void*, std::string> resolve_speech_symbol(void* handle, const char* name) {
  (void)::dlerror();
  void* address = ::dlsym(handle, name);
  if (!address) {
    const char* error = ::dlerror();
    return std::unexpected(error ? error : "symbol not found");
  }
  return address;
}

OpenedLibraries& OpenedLibraries::operator=(OpenedLibraries&& other) noexcept {
  if (this != &other) {
    close();
    in_open_order = std::move(other.in_open_order);
  }
  return *this;
}

void OpenedLibraries::close() {
  // The C API library first, then the extra libraries in their order, ONNX Runtime last.
  if (in_open_order.empty()) return;
  in_open_order.pop_back();
  while (in_open_order.size() > 1) in_open_order.erase(std::next(in_open_order.begin()));
  in_open_order.clear();
}

RecognizerRuntime::~RecognizerRuntime() {
  if (stream) fn_.destroy_stream(stream);
  if (recognizer) fn_.destroy_recognizer(recognizer);
  libraries_.close();
}

std::expected<std::unique_ptr<RecognizerRuntime>, Code> load_recognition_runtime(
    const RuntimeLibraries& libraries, HeldLibraries& held, const AssetStop& stop,
    const ImageNames& images) {
  auto opened = open_side(libraries.onnxruntime_path, libraries.extra_paths, libraries.c_api_path,
                          held, stop, images, false);
  if (!opened) return std::unexpected(opened.error());
  RecognitionFunctions fn;
  void* h = opened->c_api;
  if (!look_up(h, "SherpaOnnxCreateOnlineRecognizer", fn.create_recognizer) ||
      !look_up(h, "SherpaOnnxDestroyOnlineRecognizer", fn.destroy_recognizer) ||
      !look_up(h, "SherpaOnnxCreateOnlineStream", fn.create_stream) ||
      !look_up(h, "SherpaOnnxDestroyOnlineStream", fn.destroy_stream) ||
      !look_up(h, "SherpaOnnxOnlineStreamAcceptWaveform", fn.accept_waveform) ||
      !look_up(h, "SherpaOnnxIsOnlineStreamReady", fn.is_ready) ||
      !look_up(h, "SherpaOnnxDecodeOnlineStream", fn.decode) ||
      !look_up(h, "SherpaOnnxGetOnlineStreamResultAsJson", fn.result_json) ||
      !look_up(h, "SherpaOnnxDestroyOnlineStreamResultJson", fn.destroy_result_json) ||
      !look_up(h, "SherpaOnnxOnlineStreamReset", fn.reset) ||
      !look_up(h, "SherpaOnnxOnlineStreamIsEndpoint", fn.is_endpoint)) {
    return std::unexpected("speech_runtime_unavailable");
  }
  return std::make_unique<RecognizerRuntime>(std::move(opened->libraries), fn);
}

std::expected<std::unique_ptr<TtsConfig>, Code> build_tts_config(const SynthesisAssets& paths,
                                                                   std::int32_t threads) {
  auto config = std::make_unique<TtsConfig>();
  auto cstring = [](const fs::path& path) -> std::expected<std::string, Code> {
    auto text = asset_path_cstring(path);
    if (!text) return text;
    if (text->find(',') != std::string::npos) return std::unexpected("tts_asset_path_unsupported");
    return text;
  };
  auto model = cstring(paths.model);
  if (!model) return std::unexpected(model.error());
  auto lexicon = cstring(paths.lexicon);
  if (!lexicon) return std::unexpected(lexicon.error());
  auto tokens = cstring(paths.tokens);
  if (!tokens) return std::unexpected(tokens.error());
  for (const fs::path& fst : paths.rule_fsts) {
    auto text = cstring(fst);
    if (!text) return std::unexpected(text.error());
    if (!config->rule_fsts.empty()) config->rule_fsts += ',';
    config->rule_fsts += *text;
  }
  config->model = std::move(*model);
  config->lexicon = std::move(*lexicon);
  config->tokens = std::move(*tokens);

  sherpa::OfflineTtsConfig& r = config->record;
  std::memset(&r, 0, sizeof r);
  r.model.vits.model = config->model.c_str();
  r.model.vits.lexicon = config->lexicon.c_str();
  r.model.vits.tokens = config->tokens.c_str();
  r.model.vits.noise_scale = 0.667F;
  r.model.vits.noise_scale_w = 0.8F;
  r.model.vits.length_scale = 1.0F;
  r.model.num_threads = threads;
  r.model.debug = 0;
  r.model.provider = "cpu";
  r.rule_fsts = config->rule_fsts.c_str();
  r.max_num_sentences = 1;
  r.silence_scale = 0.2F;
  return config;
}

extern "C" std::int32_t tts_chunk_callback(const float* samples, std::int32_t n, float,
                                           void* arg) {
  auto* state = static_cast<ChunkCallbackArg*>(arg);
  if (state->stopped) return 0;
  if (!samples || n <= 0) return 1;
  if ((*state->sink)(std::span(samples, static_cast<std::size_t>(n)))) return 1;
  state->stopped = true;
  return 0;
}

SynthesizerRuntime::~SynthesizerRuntime() {
  if (tts_) fn_.destroy(tts_);
  libraries_.close();
}

std::optional<Code> SynthesizerRuntime::synthesize(std::string_view text, ChunkSink sink) {
  if (text.find('\0') != std::string_view::npos) return "voice_text_capacity_exceeded";
  const std::string c_text(text);
  sherpa::GenerationConfig settings;
  std::memset(&settings, 0, sizeof settings);
  settings.silence_scale = 0.2F;
  settings.speed = 1.0F;
  settings.sid = 0;
  ChunkCallbackArg arg{&sink, false};
  const sherpa::GeneratedAudio* audio =
      fn_.generate(tts_, c_text.c_str(), &settings, &tts_chunk_callback, &arg);
  if (audio) {
    fn_.destroy_audio(audio);
    return std::nullopt;
  }
  if (arg.stopped) return std::nullopt;
  return "tts_failed";
}

std::expected<std::unique_ptr<SynthesizerRuntime>, Code> load_synthesis_runtime(
    const RuntimeLibraries& libraries, const SynthesisAssets& paths, std::int32_t threads,
    HeldLibraries& held, const AssetStop& stop, const ImageNames& images) {
  auto opened = open_side(libraries.onnxruntime_path, libraries.extra_paths, paths.runtime, held,
                          stop, images, true);
  if (!opened) return std::unexpected(synthesis_code(opened.error()));
  SynthesisFunctions fn;
  void* h = opened->c_api;
  if (!look_up(h, "SherpaOnnxCreateOfflineTts", fn.create) ||
      !look_up(h, "SherpaOnnxDestroyOfflineTts", fn.destroy) ||
      !look_up(h, "SherpaOnnxOfflineTtsSampleRate", fn.sample_rate) ||
      !look_up(h, "SherpaOnnxOfflineTtsGenerateWithConfig", fn.generate) ||
      !look_up(h, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", fn.destroy_audio)) {
    return std::unexpected("tts_runtime_unavailable");
  }
  auto config = build_tts_config(paths, threads);
  if (!config) return std::unexpected(config.error());
  if (stop.load()) return std::unexpected("voice_cancelled");
  const sherpa::OfflineTts* tts = fn.create(&(*config)->record);
  if (!tts) return std::unexpected("tts_model_unavailable");
  const std::int32_t rate = fn.sample_rate(tts);
  if (rate < 8000 || rate > 192000) {
    fn.destroy(tts);
    return std::unexpected("tts_model_unavailable");
  }
  if (stop.load()) {
    fn.destroy(tts);
    return std::unexpected("voice_cancelled");
  }
  return std::make_unique<SynthesizerRuntime>(std::move(opened->libraries), fn, tts,
                                              static_cast<std::uint32_t>(rate));
}

void SpeechWakeCounter::notify() {
  std::lock_guard lock(mutex_);
  ++counter_;
  condition_.notify_all();
}

std::uint64_t SpeechWakeCounter::value() {
  std::lock_guard lock(mutex_);
  return counter_;
}

void SpeechWakeCounter::wait_for_change(std::uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (counter_ == seen) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (condition_.wait_until(lock, deadline) == std::cv_status::timeout) return;
  }
}

}  // namespace kesu::desktop_shell::speech
