// kesu-shell-sim: the desktop shell on the toolkit's stand-in, without a display, for tests and
// for trying the shell's behaviour by hand. Its arguments are the shell's, after any number of
// the driver's own:
//
//   kesu-shell-sim [--sim-screen X,Y,W,H[:VX,VY,VW,VH]]... [--sim-main N] [--sim-voice WAV]
//                  SHELL-ARGUMENTS...
//
// (no --sim-screen: no screen at all; the visible frame defaults to the whole frame; no
// --sim-voice: the shell's own voice, which speaks to the sound server). It prints
// one JSON line per platform effect (sim/shell_toolkit.h) and reads commands, one JSON line each,
// from standard input until its end, which ends the main loop as the system's quit would:
//
//   {"op":"screens","screens":[{"frame":[0,0,1920,1080],"visible":[0,0,1920,1050]}],"main":0}
//   {"op":"alert_answers","answers":[1]}   {"op":"signal"}   (SIGTERM)
//   {"op":"open_panel_answers","answers":["/picked/folder",null]}   (null: cancelled)
//   {"op":"event","event":"launcher_quit"|"launcher_show_chat"}   (posted from another thread)
//   {"op":"event","event":…,"after_ms":N}   (posted by a timer N ms later on the test clock)
//   {"op":"advance_ms","ms":N}   (moves the test clock on and runs the timers that fell due)
//   {"op":"load","page":"chat"|"orb"}   (the view commits and finishes its expected page)
//   {"op":"page","page":"chat"|"orb","text":TEXT}   (the page posts TEXT to the bridge)
//   {"op":"hit_test","x":X,"y":Y}   (prints "hit null|view|webview": which of the orb's views
//                                    takes a click there, in its view's points from bottom left)
//   {"op":"pointer","x":X,"y":Y,"pressed":true|false}   (the pointer and its primary button)
//   {"op":"drag","steps":[[X,Y],...,null]}   (what the next drag loop takes: motions, release)
//   {"op":"click","count":N}   {"op":"right_click"}   (on the orb panel itself)
//   {"op":"status_click","button":"left"|"right","control":true|false}   (on the status item)
//   {"op":"menu_choose","tag":N}   (the command of that tag in the menu popped up last)
//   {"op":"key","key":"q"|"h"|…}   (the key with Control in the chat window: the main menu's)
//   {"op":"hotkey","id":N|null}   (a press of the global shortcut registered with that id;
//                                  sim/global_hotkeys.h prints it and the registrations)
//   {"op":"refuse_hotkey","key_code":N,"modifiers":M}   (later registrations of it fail)
//   {"op":"echo","text":TEXT}   (prints TEXT: a mark between a script's steps)
//   {"op":"chat_window","act":"close"|"resize"|"miniaturize"|"deminiaturize"|"resign_key"}
//                                  (the user's act on the chat window)
//
// After each command the chat window's state is printed when it changed, and each load of the
// chat page as it is asked for:
//
//   {"alpha":255,"chrome":"standard","effect":"chat_window_state","frame":[…],
//    "ignore_mouse":false,"key":true,"level":0,"miniaturized":false,"opaque":true,"shadow":true,
//    "visible":true}
//   {"effect":"page_load","page":"chat","url":"https://h.example/?device=dev-1&host=desktop"}
//
// Each time the orb's saved position changes, the file's text is printed:
//
//   position {"x":101,"y":-21}
//
// What the shell delivers to a page is printed as it is delivered, one line each:
//
//   deliver chat {"first_enrollment":false,...,"type":"bootstrap"}
//
// Time stands still between advance_ms lines, so timers fire exactly when a script says. Work that
// other threads post runs as it comes, also while no command is waiting.
//
// With --sim-voice (sim/voice_script.h) the recogniser hears what the script says, replies are
// spoken by espeak-ng into the WAV file WAV, whose clock advance_ms moves too, and the voice
// engine's answers, which come from its own thread, are awaited:
//
//   {"op":"voice_hear","partial":TEXT}   {"op":"voice_hear","final":TEXT}
//   {"op":"voice_hear","failure":CODE}   (what the recogniser's next pass reports)
//   {"op":"await","text":TEXT,"play_ms":N}   (runs the main loop until a delivery made since
//                                             the last await holds TEXT; meanwhile the sink
//                                             plays N ms a turn, 0 unless told)
//
// The exit status is the shell's: 0, or 1 after a start-up alert.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/app/orb.h"
#include "desktop-shell/app/startup.h"
#include "desktop-shell/sim/voice_script.h"
#include "platform/sim/global_hotkeys.h"
#include "platform/sim/shell_toolkit.h"

namespace {

using namespace kesu::desktop_shell;
using kesu::platform::screens::Rect;
using kesu::platform::screens::Screen;
using Json = nlohmann::json;

std::optional<Rect> parse_rect(const std::string& text) {
  Rect r;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", &r.x, &r.y, &r.width, &r.height) != 4) {
    return std::nullopt;
  }
  return r;
}

std::optional<Rect> rect_from(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  for (const auto& v : value) {
    if (!v.is_number()) return std::nullopt;
  }
  return Rect{value[0].get<double>(), value[1].get<double>(), value[2].get<double>(),
              value[3].get<double>()};
}

// The saved position's text, when the file is there.
std::optional<std::string> saved_position(const std::shared_ptr<MainThread>& main) {
  if (!main) return std::nullopt;
  std::filesystem::path path;
  if (auto state = main->borrow_state()) path = (*state)->window_position_path;
  std::ifstream in(path);
  if (path.empty() || !in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<kesu::platform::screens::Point> point_from(const Json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
    return std::nullopt;
  }
  return kesu::platform::screens::Point{value[0].get<double>(), value[1].get<double>()};
}

int usage() {
  std::cerr << "usage: kesu-shell-sim [--sim-screen X,Y,W,H[:VX,VY,VW,VH]]... [--sim-main N] "
               "[--sim-voice WAV] SHELL-ARGUMENTS...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The input's own buffer, so that a line already read from the pipe counts as waiting.
  std::ios::sync_with_stdio(false);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--version") return 0;
  std::vector<Screen> screens;
  std::optional<std::size_t> main_screen;
  std::shared_ptr<kesu::desktop_shell::sim::SimVoice> voice;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    if (arguments[i] == "--sim-screen" && i + 1 < arguments.size()) {
      const std::string spec = arguments[++i];
      const auto colon = spec.find(':');
      auto frame = parse_rect(spec.substr(0, colon));
      auto visible = colon == std::string::npos ? frame : parse_rect(spec.substr(colon + 1));
      if (!frame || !visible) return usage();
      screens.push_back({*frame, *visible});
    } else if (arguments[i] == "--sim-main" && i + 1 < arguments.size()) {
      main_screen = std::stoul(arguments[++i]);
    } else if (arguments[i] == "--sim-voice" && i + 1 < arguments.size()) {
      voice = std::make_shared<kesu::desktop_shell::sim::SimVoice>(arguments[++i]);
    } else {
      break;
    }
  }
  arguments.erase(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(i));
  if (!main_screen && !screens.empty()) main_screen = 0;

  auto* toolkit = new kesu::platform::sim::ShellToolkit(
      [](const std::string& line) { std::cout << line << std::endl; });
  toolkit->set_screens(screens, main_screen);
  std::optional<UiSender> sender;
  kesu::platform::sim::WebView* chat_view = nullptr;
  kesu::platform::sim::WebView* orb_view = nullptr;
  std::shared_ptr<MainThread> main_thread;
  std::optional<std::string> position;
  // What the pages were delivered, for await: its lines from `awaited` on are not yet matched.
  auto delivered = std::make_shared<std::vector<std::string>>();
  std::size_t awaited = 0;
  auto hotkeys = std::make_shared<kesu::platform::sim::GlobalHotkeys>(
      [](const std::string& line) { std::cout << line << std::endl; });
  std::optional<std::string> chat_record;
  std::size_t chat_loads = 0;
  toolkit->set_idle([toolkit, &sender, &chat_view, &orb_view, &main_thread, &position, voice,
                     delivered, &awaited, hotkeys, &chat_record, &chat_loads] {
    // What the last command's work saved.
    if (auto now = saved_position(main_thread); now && now != position) {
      std::cout << "position " << *now << std::endl;
      position = now;
    }
    // The chat window is the second window made.
    if (auto now = toolkit->window_record(2); now && now != chat_record) {
      Json record = Json::parse(*now);
      record["effect"] = "chat_window_state";
      std::cout << record.dump() << std::endl;
      chat_record = now;
    }
    if (chat_view) {
      for (; chat_loads < chat_view->loads().size(); ++chat_loads) {
        std::cout << Json{{"effect", "page_load"},
                          {"page", "chat"},
                          {"url", chat_view->loads()[chat_loads]}}
                         .dump()
                  << std::endl;
      }
    }
    // Work posted by other threads (a file watch's answer) runs while no command is waiting.
    if (std::cin.rdbuf()->in_avail() <= 0) {
      pollfd input{0, POLLIN, 0};
      if (::poll(&input, 1, 50) == 0) return true;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      const Json command = Json::parse(line, nullptr, false);
      const std::string op = command.is_object() ? command.value("op", "") : "";
      if (op == "hit_test" && main_thread) {
        const double x = command.value("x", 0.0), y = command.value("y", 0.0);
        if (auto state = main_thread->borrow_state()) {
          std::cout << "hit " << orb_hit_name(orb_hit_test(**state, x, y)) << std::endl;
        }
        continue;
      } else if (op == "pointer") {
        toolkit->set_pointer({command.value("x", 0.0), command.value("y", 0.0)},
                             command.value("pressed", false));
        continue;
      } else if (op == "drag") {
        std::vector<std::optional<kesu::platform::screens::Point>> steps;
        for (const auto& step : command.value("steps", Json::array())) {
          steps.push_back(point_from(step));
        }
        toolkit->script_drag(std::move(steps));
        continue;
      } else if (op == "click" || op == "right_click") {
        // The orb panel is the first window made.
        const bool taken = op == "click" ? toolkit->click(1, command.value("count", 1))
                                         : toolkit->secondary_click(1);
        if (!taken) std::cerr << "kesu-shell-sim: no click handler: " << line << '\n';
      } else if (op == "status_click" || op == "menu_choose" || op == "key") {
        bool taken = false;
        if (op == "status_click") {
          taken = toolkit->status_click({.secondary = command.value("button", "") == "right",
                                         .control = command.value("control", false)});
        } else if (op == "menu_choose" && command.value("tag", Json()).is_number_integer()) {
          taken = toolkit->choose_menu_item(command["tag"].get<std::int64_t>());
        } else if (op == "key") {
          taken = toolkit->press_menu_key(command.value("key", ""));
        }
        if (!taken) std::cerr << "kesu-shell-sim: nothing takes: " << line << '\n';
      } else if (op == "echo") {
        std::cout << command.value("text", "") << std::endl;
        continue;
      } else if (op == "hotkey") {
        const auto id = command.value("id", Json());
        (void)hotkeys->press(id.is_number_unsigned() ? std::optional(id.get<std::uint32_t>())
                                                     : std::nullopt);
      } else if (op == "refuse_hotkey") {
        hotkeys->refuse(command.value("key_code", std::uint16_t{0}),
                        command.value("modifiers", std::uint32_t{0}));
        continue;
      } else if (op == "chat_window") {
        if (!toolkit->window_act(2, command.value("act", ""))) {
          std::cerr << "kesu-shell-sim: no such act: " << line << '\n';
        }
      } else if (op == "screens") {
        std::vector<Screen> all;
        for (const auto& s : command.value("screens", Json::array())) {
          auto frame = rect_from(s.value("frame", Json()));
          auto visible = rect_from(s.value("visible", s.value("frame", Json())));
          if (frame && visible) all.push_back({*frame, *visible});
        }
        std::optional<std::size_t> main;
        if (command.contains("main") && command["main"].is_number_unsigned()) {
          main = command["main"].get<std::size_t>();
        }
        toolkit->set_screens(all, main);
        toolkit->notify_screens_changed();
      } else if (op == "alert_answers") {
        toolkit->set_alert_answers(command.value("answers", std::vector<std::int64_t>{}));
      } else if (op == "open_panel_answers") {
        std::vector<std::optional<std::string>> answers;
        for (const auto& a : command.value("answers", Json::array())) {
          answers.push_back(a.is_string() ? std::optional(a.get<std::string>()) : std::nullopt);
        }
        toolkit->set_open_panel_answers(std::move(answers));
      } else if (op == "signal") {
        toolkit->raise_terminate_signal();
      } else if (op == "advance_ms" && command.value("ms", Json()).is_number_unsigned()) {
        const std::chrono::milliseconds ms(command["ms"].get<std::uint64_t>());
        if (voice) voice->play(ms);
        toolkit->advance(ms);
      } else if (op == "voice_hear" && voice) {
        using Kind = kesu::desktop_shell::speech::RecognitionOutcome::Kind;
        const std::pair<const char*, Kind> kinds[] = {
            {"partial", Kind::nothing}, {"final", Kind::final_text}, {"failure", Kind::failed}};
        bool heard = false;
        for (const auto& [name, kind] : kinds) {
          if (command.value(name, Json()).is_string()) {
            voice->hear({kind, command[name].get<std::string>()});
            heard = true;
          }
        }
        if (!heard) std::cerr << "kesu-shell-sim: nothing heard: " << line << '\n';
        continue;
      } else if (op == "await" && command.value("text", Json()).is_string()) {
        const auto text = command["text"].get<std::string>();
        const auto play_ms = command.value("play_ms", Json());
        const std::chrono::milliseconds play(
            play_ms.is_number_unsigned() ? play_ms.get<std::uint64_t>() : 0);
        // The engine answers from its own thread: wait for its answer, not for a time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
          toolkit->run_pending();
          for (; awaited < delivered->size() && !found; ++awaited) {
            found = (*delivered)[awaited].find(text) != std::string::npos;
          }
          if (found) break;
          if (voice && play.count() > 0) voice->play(play);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!found) std::cerr << "kesu-shell-sim: never delivered: " << text << '\n';
        continue;
      } else if ((op == "load" || op == "page") && main_thread) {
        const std::string page = command.value("page", "");
        auto* view = page == "chat" ? chat_view : page == "orb" ? orb_view : nullptr;
        std::optional<std::string> url;
        if (auto state = main_thread->borrow_state()) {
          auto& handle = page == "chat" ? (*state)->chat_web_view : (*state)->orb_web_view;
          if (handle && handle->page_url) url = handle->page_url->get().href();
        }
        if (!view || !url) {
          std::cerr << "kesu-shell-sim: no such page: " << line << '\n';
          continue;
        }
        if (op == "load") {
          (void)view->navigate({.url = *url});
        } else {
          const auto text = command.value("text", Json());
          view->post(
              {.main_frame = true,
               .frame_url = view->url(),
               .body = text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt});
        }
      } else if (op == "event" && sender) {
        const std::string name = command.value("event", "");
        std::optional<UiEvent> event;
        if (name == "launcher_quit") event = UiEvent{ui_events::LauncherQuit{}};
        if (name == "launcher_show_chat") event = UiEvent{ui_events::LauncherShowChat{}};
        if (!event) {
          std::cerr << "kesu-shell-sim: unknown event: " << line << '\n';
          continue;
        }
        const auto after = command.value("after_ms", Json());
        if (after.is_number_unsigned()) {
          post_to_main_after(*toolkit, *sender,
                             std::chrono::milliseconds(after.get<std::uint64_t>()),
                             std::move(*event));
        } else {
          // From another thread, as a worker posts.
          std::thread([copy = *sender, &event] { post_to_main(copy, std::move(*event)); }).join();
        }
      } else {
        std::cerr << "kesu-shell-sim: unknown command: " << line << '\n';
        continue;
      }
      return true;
    }
    return false;
  });

  Launch launch{
      .arguments = arguments,
      .executable = "/proc/self/exe",
      .open_toolkit = {},
      .plugins = plugin_store_steps(),
      .on_started = [&](MainThread& main) {
        main_thread = main.shared_from_this();
        auto state = main.borrow_state();
        if (!state) return;
        sender = (*state)->ui_sender;
        if (voice) (*state)->voice_engine_parts = [voice] { return voice->parts(); };
        const auto watch = [delivered](std::optional<web::WebViewHandle>& handle,
                                       const char* name) {
          auto* view = handle ? dynamic_cast<kesu::platform::sim::WebView*>(handle->web_view.get())
                              : nullptr;
          if (view) {
            view->on_call([name, delivered](const kesu::platform::sim::Delivery& delivery) {
              std::cout << "deliver " << name << ' ' << delivery.argument << std::endl;
              delivered->push_back(std::string(name) + ' ' + delivery.argument);
            });
          }
          return view;
        };
        chat_view = watch((*state)->chat_web_view, "chat");
        orb_view = watch((*state)->orb_web_view, "orb");
      },
      .open_hotkeys = [hotkeys](kesu::platform::ui_loop::UiLoop&) {
        return std::shared_ptr<kesu::platform::global_hotkeys::GlobalHotkeys>(hotkeys);
      }};
  ToolkitPtr held(toolkit);
  if (auto run = shell_run(launch, held); !run) {
    show_startup_alert(launch, held, run.error());
    return 1;
  }
  // As the shell itself ends: worker threads (a view being read, a file watch) may still post to
  // the toolkit, which must not be destroyed under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}
