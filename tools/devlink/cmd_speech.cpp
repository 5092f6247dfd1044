// devlink speech verify --bundle DIR [--manifest M]: checks the speech files of the bundle DIR
// against the program's asset manifest (or M) through the verification cache, printing
// "PATH hashed BYTES" or "PATH cached" per file, then loads the recognition runtime and prints
// its version ("1.13.8"), or the code that stopped it.
//
// devlink speech listen --bundle DIR [--seconds N]: opens the recogniser of the bundle on the
// default microphone and prints "partial TEXT" and "final TEXT" lines for N seconds (default 10)
// or until the first final; or the code.
//
// devlink speech speak --bundle DIR [--out OUT.wav] TEXT: speaks TEXT with the bundle's local
// synthesis through the sound server (or the WAV stand-in, whose clock this command moves) and
// prints "played"; or the code. Codes exit 1.
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "commands.h"
#include "desktop-shell/speech/local_speech.h"
#include "desktop-shell/speech/recognizer.h"
#include "desktop-shell/speech/system_voice.h"

namespace kesu::devlink {
namespace {

namespace speech = desktop_shell::speech;
namespace ao = platform::audio_output;
using namespace std::chrono_literals;

int code_out(const std::string& code) {
  std::cout << code << std::endl;
  return 1;
}

std::optional<speech::SpeechSetup> setup_of(const ParsedArgs& p) {
  speech::SpeechSetup setup;
  bool bundle = false;
  for (const auto& [name, value] : p.options) {
    if (name == "--bundle") {
      setup.places = speech::SpeechPlaces::of_bundle(std::filesystem::path(value));
      setup.places.without_plugins = true;  // the bundle named, not the user's voice plugin
      bundle = true;
    }
    if (name == "--manifest") {
      std::ifstream in{std::string(value)};
      if (!in) return std::nullopt;
      std::stringstream text;
      text << in.rdbuf();
      setup.manifest = text.str();
    }
  }
  if (!bundle) return std::nullopt;
  return setup;
}

int verify(const speech::SpeechSetup& setup) {
  const speech::StopFlag stop{false};
  auto roots = speech::locate_speech_roots(setup.places);
  if (!roots) return code_out(roots.error());
  auto assets = speech::parse_asset_manifest(setup.manifest);
  if (!assets) return code_out(assets.error());
  auto libraries = speech::select_runtime_libraries(*assets, *roots);
  if (!libraries) return code_out(libraries.error());
  speech::HeldLibraries held;
  speech::VerifyReport report;
  auto code = speech::verify_assets(*assets, speech::recognition_selection, *roots, setup.cache,
                                    stop, held, &report);
  for (const auto& [path, what] : report.lines) std::cout << path << " " << what << "\n";
  if (code) return code_out(*code);
  auto runtime = speech::load_recognition_runtime(*libraries, held, stop);
  if (!runtime) return code_out(runtime.error());
  std::cout << speech::kExpectedRuntimeVersion << std::endl;
  return 0;
}

int listen(const speech::SpeechSetup& setup, int seconds) {
  const speech::StopFlag stop{false};
  auto wake = std::make_shared<speech::WakeSignal>();
  auto opener = [](platform::audio_input::Delivered deliver) {
    return platform::audio_input::open_pulse_input(std::move(deliver), "devlink");
  };
  auto recognizer = speech::open_local_recognizer(setup, opener, stop, wake);
  if (!recognizer) return code_out(recognizer.error());
  if (auto code = (*recognizer)->renew_stream()) return code_out(*code);
  if (auto code = (*recognizer)->start_capture()) return code_out(*code);
  std::atomic<bool> over{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    over = true;
    wake->raise(speech::WakeSignal::kMailbox);
  });
  speech::PartialState partial{"", std::chrono::steady_clock::now()};
  int result = 0;
  while (!over) {
    (void)wake->wait_take();
    auto outcome = (*recognizer)->recognition_pass(
        partial, [](std::string text) { std::cout << "partial " << text << std::endl; }, stop);
    if (outcome.kind == speech::RecognitionOutcome::Kind::final_text) {
      std::cout << "final " << outcome.value << std::endl;
      break;
    }
    if (outcome.kind == speech::RecognitionOutcome::Kind::failed) {
      result = code_out(outcome.value);
      break;
    }
  }
  (void)(*recognizer)->stop_capture();
  timer.join();
  return result;
}

int speak(const speech::SpeechSetup& setup, std::optional<std::string_view> out,
          std::string_view text) {
  const speech::StopFlag stop{false};
  std::mutex mutex;
  ao::WavSink* sink = nullptr;
  speech::AudioOpener audio = speech::pulse_audio_opener();
  if (out) {
    audio = [&, path = std::string(*out)](unsigned rate) {
      auto made = std::make_unique<ao::WavSink>(path, rate);
      std::lock_guard lock(mutex);
      sink = made.get();
      return std::expected<std::unique_ptr<ao::AudioOutput>, std::string>(std::move(made));
    };
  }
  auto output = speech::open_local_speech(setup, audio, stop);
  if (!output) return code_out(output.error());
  auto wake = std::make_shared<speech::WakeSignal>();
  (*output)->set_notifier(wake);
  if (auto code = (*output)->speak(text)) return code_out(*code);
  for (;;) {
    const auto r = (*output)->poll();
    if (r.code) return code_out(*r.code);
    if (!r.busy) break;
    std::lock_guard lock(mutex);
    if (sink) {
      sink->advance(100ms);  // the stand-in plays only as its clock moves
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::cout << "played" << std::endl;
  return 0;
}

}  // namespace

int cmd_speech(Args args) {
  constexpr std::string_view kUsage =
      "speech verify --bundle DIR [--manifest M] | speech listen --bundle DIR [--seconds N] | "
      "speech speak --bundle DIR [--out OUT.wav] TEXT";
  if (args.empty()) return usage(kUsage);
  const std::string_view what = args.front();
  const ParsedArgs p = parse_args(args.subspan(1), {"--bundle", "--manifest", "--seconds", "--out"}, {});
  if (!p.complete) return usage(kUsage);
  auto setup = setup_of(p);
  if (!setup) return usage(kUsage);
  if (what == "verify" && p.positionals.empty()) return verify(*setup);
  if (what == "listen" && p.positionals.empty()) {
    int seconds = 10;
    for (const auto& [name, value] : p.options) {
      if (name == "--seconds") seconds = std::max(1, std::atoi(std::string(value).c_str()));
    }
    return listen(*setup, seconds);
  }
  if (what == "speak" && p.positionals.size() == 1) {
    std::optional<std::string_view> out;
    for (const auto& [name, value] : p.options) {
      if (name == "--out") out = value;
    }
    return speak(*setup, out, p.positionals[0]);
  }
  return usage(kUsage);
}

}  // namespace kesu::devlink
