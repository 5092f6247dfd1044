#include "desktop-shell/app/voice.h"

#include <utility>

#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/page_events.h"
#include "desktop-shell/app/voice_failure.h"
#include "desktop-shell/session/voice_notifier.h"
#include "desktop-shell/web/web_view.h"

namespace kesu::desktop_shell {
namespace {

namespace pe = page_events;

speech::VoiceEngineParts engine_parts(AppState& state) {
  if (state.voice_engine_parts) return state.voice_engine_parts();
  return speech::engine_parts_without_assets(
      []() -> std::expected<std::unique_ptr<speech::SpeechOutput>, speech::Code> {
        return std::unexpected("tts_unavailable");
      });
}

bool push(AppState& state, speech::VoiceCommand command) {
  return state.voice_mailbox && state.voice_mailbox->mailbox->push(std::move(command));
}

void handle_status(AppState& state, const speech::StatusEvent& e) {
  if (!e.code.empty()) ops::record_voice_failure(state, e.code);
  state.voice_state_text = e.state;
  const bool names_reply = e.state == "speaking" || e.state == "unavailable" ||
                           (e.state == "ready" && (!e.code.empty() || state.voice_speaking));
  to_chat(state, pe::voice_status(state.voice_generation, e.state, e.code,
                                  names_reply ? state.pending_reply_record_id : std::nullopt));
  if (e.state == "speaking") {
    state.voice_speaking = true;
  } else if (e.state == "ready") {
    if (names_reply) {
      state.pending_reply_record_id.reset();
      state.voice_speaking = false;
    }
    if (state.voice_listen_wanted) (void)ops::push_listen(state);
  } else if (e.state == "paused") {
    if (state.voice_listen_wanted) (void)ops::push_listen(state);
  } else if (e.state == "waiting") {
    state.voice_listen_wanted = false;
  } else if (e.state == "listening") {
    if (!state.voice_listen_wanted) (void)ops::push_pause(state);
  } else if (e.state == "unavailable") {
    // The engine has ended (or ends at its next pass); what it still posts is outdated.
    ++state.voice_run_counter;
    state.voice_mailbox.reset();
    state.voice_listen_wanted = false;
    state.voice_state_text = "off";
    state.pending_reply_record_id.reset();
    state.voice_speaking = false;
  }
}

}  // namespace

void handle_voice_events(AppState& state) {
  if (!state.voice_mailbox) return;
  const auto events = state.voice_mailbox->events->take_all();
  for (const auto& event : events) {
    const std::uint64_t run = std::visit([](const auto& e) { return e.generation; }, event);
    if (!state.voice_mailbox || run != state.voice_run_counter) continue;
    if (const auto* status = std::get_if<speech::StatusEvent>(&event)) {
      handle_status(state, *status);
    } else if (const auto* final = std::get_if<speech::FinalEvent>(&event)) {
      to_chat(state, pe::voice_final(state.voice_generation, state.runtime_id, final->utterance,
                                     final->text));
    } else if (const auto* partial = std::get_if<speech::PartialEvent>(&event)) {
      to_chat(state, pe::voice_partial(state.voice_generation, partial->text));
    }
  }
}

namespace ops {

void start_voice_engine(AppState& state) {
  if (state.voice_mailbox) return;
  std::function<void()> notifier = [] {};
  if (state.ui_sender) notifier = session::voice_events_notifier(*state.ui_sender);
  auto [link, handle] = speech::make_voice_link(state.voice_run_counter, std::move(notifier));
  auto thread = speech::start_voice_engine_thread(std::move(link), engine_parts(state));
  if (!thread) {
    // `handle` goes out of scope with the link: nothing was started.
    state.voice_state_text = "off";
    to_chat(state, pe::voice_status(state.voice_generation, "unavailable",
                                    "speech_runtime_unavailable", state.pending_reply_record_id));
    record_voice_failure(state, "speech_runtime_unavailable");
    state.pending_reply_record_id.reset();
    state.voice_speaking = false;
    return;
  }
  // Nobody waits for the engine: it ends by itself once its stop flag is set.
  thread->detach();
  state.voice_mailbox.emplace(std::move(handle));
  state.voice_state_text = "loading";
}

void stop_voice(AppState& state) {
  const bool running = state.voice_mailbox.has_value();
  if (running) state.voice_mailbox->mailbox->cancel_speech();
  state.pending_reply_record_id.reset();
  state.voice_speaking = false;
  ++state.voice_run_counter;
  state.voice_mailbox.reset();  // closes the engine
  state.voice_listen_wanted = false;
  state.voice_state_text = "off";
  state.recent_reply_ids.clear();
  if (running) to_chat(state, pe::voice_status(state.voice_generation, "off", ""));
}

void pause_voice(AppState& state) {
  stop_reading(state);
  state.voice_listen_wanted = false;
  if (!state.voice_mailbox) return;
  (void)push_pause(state);
  if (!state.voice_engine_wanted) {
    to_chat(state, pe::voice_status(state.voice_generation, "off", ""));
  }
}

void interrupt_speech(AppState& state) {
  if (state.voice_mailbox) state.voice_mailbox->mailbox->cancel_speech();
  state.pending_reply_record_id.reset();
  state.voice_speaking = false;
}

void stop_reading(AppState& state) {
  interrupt_speech(state);
  to_chat(state, pe::stop_reading());
}

void record_voice_failure(AppState& state, std::string_view reason) {
  desktop_shell::record_voice_failure(state.window_position_path, reason);
}

bool push_listen(AppState& state) {
  return push(state, speech::Listen{});
}
bool push_pause(AppState& state) {
  return push(state, speech::Pause{});
}
bool push_speak(AppState& state, std::string_view text) {
  return push(state, speech::Speak{std::string(text)});
}

}  // namespace ops
}  // namespace kesu::desktop_shell
