#include "desktop-shell/speech/local_speech.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <system_error>

namespace kesu::desktop_shell::speech {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxSamples = 1073741823;
constexpr std::int64_t kMaxPendingWhileSynthesising = 32;
constexpr std::size_t kChannelRoom = 4;
constexpr float kSilence = 1.1920929e-7F;  // 2^-23

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
  std::uint64_t seen = value.load();
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least)) {
  }
}

}  // namespace

std::int16_t pcm16_of(float sample) {
  if (!std::isfinite(sample)) return 0;
  const double scaled = static_cast<double>(std::clamp(sample, -1.0F, 1.0F)) * 32767.0;
  return static_cast<std::int16_t>(std::lround(scaled));
}

float shape_sample(float sample) {
  float a = sample * 3.0F;
  if (!std::isfinite(a)) return 0.0F;
  const float magnitude = std::fabs(a);
  if (magnitude > 0.8F) {
    a = std::copysign(0.8F + 0.15F * std::tanh((magnitude - 0.8F) / 0.15F), a);
  }
  return a;
}

AudioPlayer::~AudioPlayer() {
  stop();
  output_.reset();
}

std::optional<Code> AudioPlayer::play(std::span<const float> samples) {
  if (samples.empty()) return std::nullopt;
  if (samples.size() > kMaxSamples || pending() > static_cast<std::int64_t>(kMaxPending)) {
    return "voice_audio_capacity_exceeded";
  }
  platform::audio_output::Samples pcm;
  try {
    pcm.reserve(samples.size());
  } catch (const std::bad_alloc&) {
    return "tts_failed";
  }
  for (float s : samples) pcm.push_back(pcm16_of(s));
  pending_->fetch_add(1);
  // The output returns every buffer exactly once, also a refused one.
  const bool queued = output_->enqueue(std::move(pcm), [pending = pending_, counter = counter_] {
    pending->fetch_sub(1);
    counter->notify();
  });
  if (!queued) return "tts_failed";
  started_ = true;
  return std::nullopt;
}

void AudioPlayer::stop() {
  if (output_) output_->stop();
  started_ = false;
  counter_->notify();
}

void PlaybackTracker::update(std::int64_t pending, Clock::time_point now) {
  if (pending > 1) backlog_ = true;
  if (pending < last_pending_) {
    for (auto n = last_pending_ - pending; n > 0 && !durations_.empty(); --n) {
      durations_.pop_front();
    }
    while (backlog_ && static_cast<std::int64_t>(durations_.size()) > pending) {
      durations_.pop_front();
    }
    base_ = now;
  }
  last_pending_ = pending;
}

void PlaybackTracker::queued(std::size_t samples, std::int64_t pending, Clock::time_point now) {
  durations_.push_back(static_cast<double>(samples) / rate_);
  if (pending > 1) backlog_ = true;
  if (backlog_ && static_cast<std::int64_t>(durations_.size()) > pending) {
    while (static_cast<std::int64_t>(durations_.size()) > pending) durations_.pop_front();
    base_ = now;
  }
  if (last_pending_ == 0) base_ = now;
  last_pending_ = std::max<std::int64_t>(pending, 1);
}

Clock::time_point PlaybackTracker::deadline() const {
  double seconds = 0;
  if (!durations_.empty()) {
    seconds = backlog_ ? durations_.front()
                       : std::accumulate(durations_.begin(), durations_.end(), 0.0);
  }
  return base_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
         slack_;
}

struct LocalSpeechOutput::Shared {
  struct Request {
    std::string text;
    std::uint64_t generation = 0;
  };

  std::shared_ptr<SpeechWakeCounter> counter;
  std::atomic<std::uint64_t> requested{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> cancelled{0};
  std::atomic<std::uint64_t> audible{0};
  std::mutex error_mutex;
  std::optional<Code> pending_error;
  std::atomic<bool> worker_alive{true};

  std::mutex channel_mutex;
  std::condition_variable channel_changed;
  std::deque<Request> channel;
  bool closed = false;

  std::mutex player_mutex;
  std::unique_ptr<AudioPlayer> player;

  std::mutex notifier_mutex;
  std::shared_ptr<WakeSignal> notifier;

  std::unique_ptr<SynthesizerRuntime> runtime;
  LocalSpeechOptions options;

  bool superseded(std::uint64_t generation) const { return cancelled.load() >= generation; }
  void store_error(const Code& code) {
    std::lock_guard lock(error_mutex);
    if (!pending_error) pending_error = code;
  }

  std::optional<Request> receive() {
    std::unique_lock lock(channel_mutex);
    channel_changed.wait(lock, [&] { return !channel.empty() || closed; });
    if (channel.empty()) return std::nullopt;
    Request r = std::move(channel.front());
    channel.pop_front();
    return r;
  }

  // One reply: synthesise, play each chunk as it comes, wait for it to play out.
  void handle(const Request& request) {
    const std::uint64_t generation = request.generation;
    PlaybackTracker tracker(runtime->sample_rate(), options.slack, Clock::now());
    std::optional<Code> sink_error;
    bool produced = false;
    std::vector<float> shaped;

    ChunkSink sink = [&](std::span<const float> samples) -> bool {
      if (std::any_of(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); })) {
        sink_error = "tts_failed";
        return false;
      }
      if (std::all_of(samples.begin(), samples.end(),
                      [](float s) { return std::fabs(s) <= kSilence; })) {
        return true;
      }
      produced = true;
      shaped.assign(samples.begin(), samples.end());
      for (float& s : shaped) s = shape_sample(s);
      for (;;) {
        const std::uint64_t seen = counter->value();
        std::unique_lock lock(player_mutex);
        if (superseded(generation)) return false;
        tracker.update(player->pending(), Clock::now());
        if (player->pending() < kMaxPendingWhileSynthesising) {
          auto code = player->play(shaped);
          if (!code) {
            const auto pending = player->pending();
            tracker.queued(shaped.size(), pending, Clock::now());
            raise_to(audible, generation);
            return true;
          }
          if (*code != "voice_audio_capacity_exceeded" || player->is_idle()) {
            sink_error = *code;
            return false;
          }
        }
        const auto deadline = tracker.deadline();
        if (Clock::now() >= deadline) {
          sink_error = "tts_playback_unavailable";
          return false;
        }
        lock.unlock();
        counter->wait_for_change(seen, deadline);
      }
    };

    std::optional<Code> outcome;
    auto synthesized = runtime->synthesize(request.text, sink);
    if (sink_error) {
      outcome = sink_error;
    } else if (synthesized) {
      outcome = synthesized;
    } else if (!produced && !superseded(generation)) {
      outcome = "tts_failed";
    } else {
      for (;;) {  // drain: wait until the reply has played out
        const std::uint64_t seen = counter->value();
        std::unique_lock lock(player_mutex);
        if (superseded(generation) || player->is_idle()) break;
        tracker.update(player->pending(), Clock::now());
        const auto deadline = tracker.deadline();
        if (Clock::now() >= deadline) {
          outcome = "tts_playback_unavailable";
          break;
        }
        lock.unlock();
        counter->wait_for_change(seen, deadline);
      }
    }
    if (outcome) {
      if (!superseded(generation)) store_error(*outcome);
      std::lock_guard lock(player_mutex);
      player->stop();
    }
    raise_to(completed, generation);
    std::lock_guard lock(notifier_mutex);
    if (notifier) notifier->raise(WakeSignal::kMailbox);
  }

  void run() {
    while (auto request = receive()) {
      if (superseded(request->generation)) {
        raise_to(completed, request->generation);
        continue;
      }
      handle(*request);
    }
    {
      std::lock_guard lock(player_mutex);
      player->stop();
    }
    worker_alive.store(false);
  }
};

std::expected<std::unique_ptr<LocalSpeechOutput>, Code> LocalSpeechOutput::start(
    std::unique_ptr<SynthesizerRuntime> runtime, std::unique_ptr<AudioPlayer> player,
    LocalSpeechOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->counter = player->wake_counter();
  shared->player = std::move(player);
  shared->runtime = std::move(runtime);
  shared->options = options;
  std::unique_ptr<LocalSpeechOutput> output(new LocalSpeechOutput(shared));
  try {
    output->worker_ = std::thread([shared] {
      pthread_setname_np(pthread_self(), "vaxo-local-tts");
      shared->run();
    });
  } catch (const std::system_error&) {
    return std::unexpected("tts_unavailable");
  }
  return output;
}

LocalSpeechOutput::~LocalSpeechOutput() {
  cancel();
  {
    std::lock_guard lock(shared_->channel_mutex);
    shared_->closed = true;
  }
  shared_->channel_changed.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LocalSpeechOutput::cancel() {
  const std::uint64_t requested = shared_->requested.load();
  raise_to(shared_->cancelled, requested);
  raise_to(shared_->completed, requested);
  shared_->counter->notify();
  std::lock_guard lock(shared_->player_mutex);
  shared_->player->stop();
}

std::optional<Code> LocalSpeechOutput::speak(std::string_view text) {
  if (!reply_text_acceptable(text)) return "voice_text_capacity_exceeded";
  cancel();
  const std::uint64_t generation = shared_->requested.fetch_add(1) + 1;
  {
    std::lock_guard lock(shared_->channel_mutex);
    if (!shared_->closed && shared_->channel.size() < kChannelRoom) {
      shared_->channel.push_back(Shared::Request{std::string(text), generation});
      shared_->channel_changed.notify_all();
      return std::nullopt;
    }
  }
  raise_to(shared_->completed, generation);
  return "tts_failed";
}

PollResult LocalSpeechOutput::poll() {
  {
    std::lock_guard lock(shared_->error_mutex);
    if (shared_->pending_error) return PollResult{false, std::exchange(shared_->pending_error, {})};
  }
  const bool busy = shared_->completed.load() < shared_->requested.load();
  if (busy && !shared_->worker_alive.load()) return PollResult{false, Code("tts_failed")};
  return PollResult{busy, std::nullopt};
}

void LocalSpeechOutput::set_notifier(std::shared_ptr<WakeSignal> wake) {
  std::lock_guard lock(shared_->notifier_mutex);
  shared_->notifier = std::move(wake);
}

bool LocalSpeechOutput::audio_started() const {
  return shared_->audible.load() >= shared_->requested.load();
}

std::expected<std::unique_ptr<LocalSpeechOutput>, Code> open_local_speech(
    const SpeechSetup& setup, const AudioOpener& open_audio, const StopFlag& stop,
    LocalSpeechOptions options) {
  auto roots = locate_speech_roots(setup.places);
  if (!roots) return std::unexpected(synthesis_code(roots.error()));
  auto assets = parse_asset_manifest(setup.manifest);
  if (!assets) return std::unexpected(assets.error());
  auto paths = select_synthesis_assets(*roots, *assets);
  if (!paths) return std::unexpected(synthesis_code(paths.error()));
  auto libraries = select_runtime_libraries(*assets, *roots);
  if (!libraries) return std::unexpected(synthesis_code(libraries.error()));
  HeldLibraries held;
  if (auto code = verify_assets(*assets, synthesis_selection, *roots, setup.cache, stop, held)) {
    return std::unexpected(synthesis_code(*code));
  }
  const unsigned parallel = std::thread::hardware_concurrency();
  const std::int32_t threads =
      parallel == 0 ? 2 : std::clamp(static_cast<std::int32_t>(parallel / 2), 2, 4);
  auto runtime = load_synthesis_runtime(*libraries, *paths, threads, held, stop, setup.images);
  if (!runtime) return std::unexpected(runtime.error());

  auto counter = std::make_shared<SpeechWakeCounter>();
  auto output = open_audio((*runtime)->sample_rate());
  if (!output) return std::unexpected("tts_playback_unavailable");
  auto player = std::make_unique<AudioPlayer>(std::move(*output), counter);
  if (stop.load()) return std::unexpected("voice_cancelled");
  return LocalSpeechOutput::start(std::move(*runtime), std::move(player), options);
}

}  // namespace kesu::desktop_shell::speech
