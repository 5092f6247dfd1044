// devlink voice speak [--wav OUT.wav] TEXT: one voice engine without local synthesis speaks TEXT
// through its output selector, to the sound server or, with --wav, to the WAV stand-in (whose
// clock this command moves on), and prints each status it reports as "STATE REASON" (just
// "STATE" for an empty reason): "speaking tts_assets_missing", then "ready". Exit 1 when the
// reply ends with a reason (nothing was spoken).
//
// devlink voice-failure DIR CODE: records CODE as the last voice failure beside DIR's
// "window-position.json", as the shell does; prints nothing.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "commands.h"
#include "desktop-shell/app/voice_failure.h"
#include "desktop-shell/speech/engine.h"
#include "desktop-shell/speech/system_voice.h"

namespace kesu::devlink {
namespace {

namespace speech = desktop_shell::speech;
namespace ao = platform::audio_output;
using namespace std::chrono_literals;

int speak(std::string_view text, std::optional<std::string_view> wav) {
  std::mutex mutex;
  std::condition_variable condition;
  bool notified = false;
  ao::WavSink* sink = nullptr;  // set on the engine's thread when it opens the output

  speech::AudioOpener audio = speech::pulse_audio_opener();
  if (wav) {
    audio = [&, path = std::string(*wav)](unsigned rate) {
      auto made = std::make_unique<ao::WavSink>(path, rate);
      std::lock_guard lock(mutex);
      sink = made.get();
      return std::expected<std::unique_ptr<ao::AudioOutput>, std::string>(std::move(made));
    };
  }
  auto [link, handle] = speech::make_voice_link(1, [&] {
    std::lock_guard lock(mutex);
    notified = true;
    condition.notify_all();
  });
  auto parts =
      speech::engine_parts_without_assets([audio] { return speech::open_system_voice(audio); });
  auto engine = speech::start_voice_engine_thread(std::move(link), std::move(parts));
  if (!engine) return fail("the voice engine thread cannot be started");
  (void)handle.mailbox->push(speech::Speak{std::string(text)});

  bool started = false;  // the engine's own "ready" at its start is not the reply's
  std::optional<int> result;
  while (!result) {
    {
      std::unique_lock lock(mutex);
      condition.wait_for(lock, 10ms, [&] { return notified; });
      notified = false;
      // The stand-in plays only as its clock moves.
      if (sink) sink->advance(50ms);
    }
    for (const auto& event : handle.events->take_all()) {
      const auto* status = std::get_if<speech::StatusEvent>(&event);
      if (!status) continue;
      if (!started && status->state == "ready") {
        started = true;
        continue;
      }
      std::cout << status->state << (status->code.empty() ? "" : " " + status->code) << std::endl;
      if (status->state == "ready" || status->state == "unavailable") {
        result = status->state == "ready" && status->code.empty() ? 0 : 1;
      }
    }
  }
  speech::close_voice_engine(handle);
  engine->join();
  return *result;
}

}  // namespace

int cmd_voice(Args args) {
  constexpr std::string_view kUsage = "voice speak [--wav OUT.wav] TEXT";
  if (args.empty() || args.front() != "speak") return usage(kUsage);
  const ParsedArgs p = parse_args(args.subspan(1), {"--wav"}, {});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  std::optional<std::string_view> wav;
  for (const auto& [name, value] : p.options) wav = value;
  return speak(p.positionals[0], wav);
}

int cmd_voice_failure(Args args) {
  constexpr std::string_view kUsage = "voice-failure DIR CODE";
  const ParsedArgs p = parse_args(args, {}, {});
  if (!p.complete || p.positionals.size() != 2) return usage(kUsage);
  desktop_shell::record_voice_failure(
      std::filesystem::path(p.positionals[0]) / "window-position.json", p.positionals[1]);
  return 0;
}

}  // namespace kesu::devlink
