#include "desktop-shell/speech/recognizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kesu::desktop_shell::speech {
namespace {

constexpr std::size_t kMaxPiece = 8192;
constexpr int kMaxDecodeSteps = 32;
constexpr std::size_t kMaxResultJson = 65536;
constexpr std::size_t kMaxText = 16384;
constexpr int kChunksPerPass = 8;
constexpr auto kPartialEvery = std::chrono::milliseconds(100);

}  // namespace

void capture_callback(CaptureShared& shared, std::span<const std::byte> buffer) {
  if (!shared.running.load()) return;
  if (buffer.size() < sizeof(float) || buffer.size() > platform::audio_input::kBufferBytes) return;
  CaptureChunk chunk;
  chunk.samples.resize(buffer.size() / sizeof(float));
  std::memcpy(chunk.samples.data(), buffer.data(), chunk.samples.size() * sizeof(float));
  for (float& s : chunk.samples) s = std::isfinite(s) ? std::clamp(s, -1.0F, 1.0F) : 0.0F;
  {
    std::lock_guard lock(shared.queue_mutex);
    if (shared.queue.size() >= CaptureShared::kMaxChunks) {
      shared.queue.pop_front();
      chunk.gap = true;
    }
    shared.queue.push_back(std::move(chunk));
  }
  std::lock_guard lock(shared.notifier_mutex);
  if (shared.notifier) shared.notifier->raise(WakeSignal::kAudio);
}

std::expected<std::unique_ptr<AudioCapture>, Code> AudioCapture::open(
    const platform::audio_input::InputOpener& opener) {
  std::unique_ptr<AudioCapture> capture(new AudioCapture());
  std::weak_ptr<CaptureShared> weak = capture->shared_;
  auto input = opener([weak](std::span<const std::byte> bytes) {
    if (auto shared = weak.lock()) capture_callback(*shared, bytes);
  });
  if (!input) return std::unexpected("microphone_unavailable");
  capture->input_ = std::move(*input);
  return capture;
}

AudioCapture::~AudioCapture() {
  stop_capture();
  input_.reset();
}

std::optional<Code> AudioCapture::start_capture() {
  if (shared_->running.load()) return std::nullopt;
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->queue.clear();
  }
  shared_->running.store(true);
  if (!input_->start()) {
    shared_->running.store(false);
    input_->stop();
    return "microphone_unavailable";
  }
  return std::nullopt;
}

void AudioCapture::stop_capture() {
  if (shared_->running.exchange(false) && input_) input_->stop();
  std::lock_guard lock(shared_->queue_mutex);
  shared_->queue.clear();
}

std::optional<CaptureChunk> AudioCapture::pop_chunk() {
  if (!shared_->running.load()) return std::nullopt;
  std::lock_guard lock(shared_->queue_mutex);
  if (shared_->queue.empty()) return std::nullopt;
  CaptureChunk chunk = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return chunk;
}

void AudioCapture::set_notifier(std::shared_ptr<WakeSignal> wake) {
  std::lock_guard lock(shared_->notifier_mutex);
  shared_->notifier = std::move(wake);
}

SherpaRecognizer::~SherpaRecognizer() {
  runtime_.reset();  // stream, recogniser, libraries
  capture_.reset();  // capture stopped, input closed
}

std::optional<Code> SherpaRecognizer::renew_stream() {
  const auto& fn = runtime_->functions();
  const sherpa::OnlineStream* stream = fn.create_stream(runtime_->recognizer);
  if (!stream) return "local_recognizer_unavailable";
  if (runtime_->stream) fn.destroy_stream(runtime_->stream);
  runtime_->stream = stream;
  return std::nullopt;
}

std::optional<Code> SherpaRecognizer::reset_stream() {
  runtime_->functions().reset(runtime_->recognizer, runtime_->stream);
  return std::nullopt;
}

std::expected<RecognitionStep, Code> SherpaRecognizer::accept_chunk(const CaptureChunk& chunk,
                                                                    const StopFlag& stop) {
  if (chunk.sample_rate < 8000 || chunk.sample_rate > 192000 || chunk.samples.empty() ||
      chunk.samples.size() > chunk.sample_rate) {
    return std::unexpected("voice_audio_capacity_exceeded");
  }
  const auto& fn = runtime_->functions();
  const auto* recognizer = runtime_->recognizer;
  const auto* stream = runtime_->stream;
  for (std::size_t at = 0; at < chunk.samples.size(); at += kMaxPiece) {
    if (stop.load()) return std::unexpected("voice_cancelled");
    const std::size_t n = std::min(kMaxPiece, chunk.samples.size() - at);
    fn.accept_waveform(stream, static_cast<std::int32_t>(chunk.sample_rate),
                       chunk.samples.data() + at, static_cast<std::int32_t>(n));
    bool drained = false;
    for (int step = 0; step < kMaxDecodeSteps; ++step) {
      if (stop.load()) return std::unexpected("voice_cancelled");
      if (!fn.is_ready(recognizer, stream)) {
        drained = true;
        break;
      }
      fn.decode(recognizer, stream);
    }
    if (!drained && fn.is_ready(recognizer, stream)) {
      return std::unexpected("local_recognizer_overloaded");
    }
  }
  const char* json = fn.result_json(recognizer, stream);
  if (!json) return std::unexpected("local_recognizer_unavailable");
  const std::string text(json, ::strnlen(json, kMaxResultJson + 1));
  fn.destroy_result_json(json);
  if (text.size() > kMaxResultJson) return std::unexpected("voice_text_capacity_exceeded");
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("text") ||
      !parsed["text"].is_string()) {
    return std::unexpected("local_recognizer_unavailable");
  }
  RecognitionStep step{parsed["text"].get<std::string>(), false};
  step.endpoint = fn.is_endpoint(recognizer, stream) != 0;
  return step;
}

RecognitionOutcome SherpaRecognizer::recognition_pass(
    PartialState& partial, const std::function<void(std::string)>& push_partial,
    const StopFlag& stop) {
  using Kind = RecognitionOutcome::Kind;
  for (int handled = 0; handled < kChunksPerPass; ++handled) {
    if (stop.load()) return {Kind::failed, "voice_cancelled"};
    auto chunk = capture_->pop_chunk();
    if (!chunk) return {};
    if (chunk->gap) {
      if (auto code = renew_stream()) return {Kind::failed, *code};
      partial.timer = std::chrono::steady_clock::now();
      push_partial("");
      partial.last_text.clear();
    }
    auto step = accept_chunk(*chunk, stop);
    if (!step) return {Kind::failed, step.error()};
    if (step->text.size() > kMaxText) return {Kind::failed, "voice_text_capacity_exceeded"};
    if (step->endpoint) {
      if (!base::text::trim(step->text).empty()) return {Kind::final_text, step->text};
      (void)reset_stream();
      partial.last_text.clear();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (step->text.empty() || step->text == partial.last_text ||
        now - partial.timer < kPartialEvery) {
      continue;
    }
    partial.last_text = step->text;
    partial.timer = now;
    push_partial(step->text);
  }
  return {};
}

std::expected<std::unique_ptr<SherpaRecognizer>, Code> open_local_recognizer(
    const SpeechSetup& setup, const platform::audio_input::InputOpener& opener,
    const StopFlag& stop, std::shared_ptr<WakeSignal> wake) {
  auto roots = locate_speech_roots(setup.places);
  if (!roots) return std::unexpected(roots.error());
  auto assets = parse_asset_manifest(setup.manifest);
  if (!assets) return std::unexpected(assets.error());
  auto libraries = select_runtime_libraries(*assets, *roots);
  if (!libraries) return std::unexpected(libraries.error());
  HeldLibraries held;
  if (auto code =
          verify_assets(*assets, recognition_selection, *roots, setup.cache, stop, held)) {
    return std::unexpected(*code);
  }
  auto runtime = load_recognition_runtime(*libraries, held, stop, setup.images);
  if (!runtime) return std::unexpected(runtime.error());

  std::string paths[4];
  const char* names[4] = {"asr/encoder.int8.onnx", "asr/decoder.onnx", "asr/joiner.int8.onnx",
                          "asr/tokens.txt"};
  for (int i = 0; i < 4; ++i) {
    auto text = asset_path_cstring(roots->asset_root / names[i]);
    if (!text) return std::unexpected(text.error());
    paths[i] = std::move(*text);
  }
  sherpa::OnlineRecognizerConfig config;
  std::memset(&config, 0, sizeof config);
  config.sample_rate = 16000;
  config.feature_dim = 80;
  config.model_config.transducer = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
  config.model_config.tokens = paths[3].c_str();
  config.model_config.num_threads = 1;
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  config.enable_endpoint = 1;
  config.rule1_min_trailing_silence = 2.4F;
  config.rule2_min_trailing_silence = 1.2F;
  config.rule3_min_utterance_length = 20.0F;

  if (stop.load()) return std::unexpected("voice_cancelled");
  RecognizerRuntime& r = **runtime;
  r.recognizer = r.functions().create_recognizer(&config);
  if (!r.recognizer) return std::unexpected("local_recognizer_unavailable");
  if (stop.load()) return std::unexpected("voice_cancelled");
  r.stream = r.functions().create_stream(r.recognizer);
  if (!r.stream) return std::unexpected("local_recognizer_unavailable");
  if (stop.load()) return std::unexpected("voice_cancelled");

  auto capture = AudioCapture::open(opener);
  if (!capture) return std::unexpected(capture.error());
  if (stop.load()) return std::unexpected("voice_cancelled");
  (*capture)->set_notifier(std::move(wake));
  return std::make_unique<SherpaRecognizer>(std::move(*runtime), std::move(*capture));
}

}  // namespace kesu::desktop_shell::speech
