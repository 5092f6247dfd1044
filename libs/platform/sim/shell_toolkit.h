// The stand-in of the shell's toolkit (shell_toolkit.h) for tests and the headless driver: a
// plain queue for the main loop, scripted screens and alert answers, and one JSON line per
// platform effect to a sink:
//
//   {"effect":"window","id":1,"kind":"orb_panel","title":"…","frame":[x,y,w,h]}
//   {"effect":"frame","id":1,"frame":[…]}   {"effect":"order_front","id":2}
//   {"effect":"order_out","id":1}           {"effect":"activation_policy","regular":true}
//   {"effect":"alert","title":…,"text":…,"style":"critical","buttons":[],"answer":0}
//   {"effect":"web_store","identifier":"…"|null}
//   {"effect":"open_panel","folder":false,"message":…,"types":["png",…],"answer":PATH|null}
//   {"effect":"fallback_oval","id":1,"oval":[x,y,side,r,g,b,a]|null}
//   {"effect":"drag_begin","id":1}  {"effect":"drag_end","id":1}
//   {"effect":"look","id":2,"chrome":"borderless","level":3,"alpha":140,"opaque":false,
//    "shadow":false,"ignore_mouse":true}          {"effect":"appearance","id":2,"dark":true}
//   {"effect":"order_front","id":2,"key":false}   (shown without the focus)
//   {"effect":"miniaturize","id":2}  {"effect":"deminiaturize","id":2}  {"effect":"zoom","id":2}
//   {"effect":"window_drag","id":2}
//
// The chat window takes the focus when ordered front and loses it when ordered out, miniaturised
// or when a user's act (window_act) resigns it; the system's reports of such changes reach the
// window's event handlers on the loop's next turn.
//
// The pointer is scripted: where it is and whether its primary button is held (set_pointer), and
// what a drag loop will take (script_drag: motions to points, then the button's release, or
// nothing more). Clicks on a window itself go to its click handlers (click, secondary_click).
//
//   sim::ShellToolkit toolkit([](std::string line) { std::cout << line << '\n'; });
//   toolkit.set_screens({{.frame = {0, 0, 1920, 1080}, .visible = {0, 0, 1920, 1050}}}, 0);
//   toolkit.set_idle([&] { return read_next_command(); });   // false: the loop ends
//
// run() carries out posted work in order; when none is left it asks the idle function, and
// returns once it answers false or quit() was called. run_alert runs the work already posted
// (the alert's nested loop) before it answers: from the scripted answers in order, then 0.
//
// Time stands still on the stand-in's test clock until advance() moves it; work given to
// post_after waits for it:
//
//   toolkit.post_after(1500ms, fire);
//   toolkit.advance(1499ms);   // nothing yet
//   toolkit.advance(1ms);      // fire runs, and what it posted
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_toolkit.h"
#include "platform/sim/web_view.h"

namespace kesu::platform::sim {

class ShellToolkit final : public shell_toolkit::Toolkit {
 public:
  using Sink = std::function<void(const std::string& line)>;
  explicit ShellToolkit(Sink sink) : sink_(std::move(sink)) {}

  void set_screens(std::vector<screens::Screen> all, std::optional<std::size_t> main);
  void set_idle(std::function<bool()> idle) { idle_ = std::move(idle); }
  void set_alert_answers(std::vector<std::int64_t> answers) { answers_ = std::move(answers); }
  // Whether a window can be made, per kind (a failing system).
  void refuse_windows(bool orb, bool chat) {
    refuse_orb_ = orb;
    refuse_chat_ = chat;
  }
  // Delivers a termination signal (as SIGTERM would), on the main thread's next turn.
  void raise_terminate_signal();
  void notify_screens_changed();
  // Carries out the work posted so far; true when there was any.
  bool run_pending();
  [[nodiscard]] std::size_t pending();

  void post(std::function<void()> work) override;
  void post_after(std::chrono::nanoseconds delay, std::function<void()> work) override;
  void run() override;
  void quit() override { quit_ = true; }
  void run_nested(const std::function<bool()>& done) override;
  void on_terminate_signal(std::function<void()> handler) override {
    terminate_ = std::move(handler);
  }
  std::vector<screens::Screen> screens() override { return screens_; }
  std::optional<std::size_t> main_screen() override { return main_; }
  std::unique_ptr<shell_windows::Window> create_window(
      const shell_windows::WindowSpec& spec) override;
  void set_activation_policy(bool regular) override;
  void on_screens_changed(std::function<void()> handler) override {
    screens_changed_ = std::move(handler);
  }
  std::optional<std::int64_t> run_alert(const alert::Alert& alert) override;
  std::optional<std::string> choose_path(bool folder, const std::string& message,
                                         const std::vector<std::string>& file_types) override;
  // The open panel's answers in order (none: cancelled), then cancelled.
  void set_open_panel_answers(std::vector<std::optional<std::string>> answers) {
    panel_answers_ = std::move(answers);
  }

  // Opens the stand-in's store (sim/web_view.h) and emits
  // {"effect":"web_store","identifier":ID|null}; none once refuse_web_store(true).
  std::shared_ptr<web_view::WebStore> open_web_store(const web_view::StoreSpec& spec) override;
  void refuse_web_store(bool refuse) { refuse_store_ = refuse; }
  // The store opened last, to drive its views.
  [[nodiscard]] std::shared_ptr<WebStore> web_store() const { return store_; }
  // The test clock: time since the stand-in was made, moved only by advance().
  [[nodiscard]] std::chrono::nanoseconds now();
  // Main thread: runs the work posted so far, then moves the clock on by `delay`, stopping at
  // each timer that falls due (earliest first, in posting order among equals) to run it and the
  // work it posts, so a timer re-armed from its own work falls due at its own time.
  void advance(std::chrono::nanoseconds delay);
  // How many timers wait for the clock.
  [[nodiscard]] std::size_t timers_waiting();

  void set_pointer(screens::Point location, bool primary_pressed) {
    pointer_ = location;
    primary_pressed_ = primary_pressed;
  }
  // The events the next drag loop takes: each point a motion there, none the button's release.
  void script_drag(std::vector<std::optional<screens::Point>> steps) {
    drag_steps_ = std::move(steps);
  }
  screens::Point pointer_location() override { return pointer_; }
  bool primary_button_pressed() override { return primary_pressed_; }
  void track_drag(shell_windows::Window& window,
                  const std::function<void(screens::Point)>& dragged) override;
  // The window of that id's click handlers; false when it has none.
  bool click(int id, int count);
  bool secondary_click(int id);
  // A user's act on the window of that id: "close" (its close button), "resize", "miniaturize",
  // "deminiaturize", "resign_key" (another application took the focus); false when unknown.
  bool window_act(int id, const std::string& act);
  // The window's state as one JSON object: its look's members, "frame", "visible", "key" and
  // "miniaturized"; none for no such window.
  [[nodiscard]] std::optional<std::string> window_record(int id);
  // Whether the window's hit shape takes the point (none: it has no shape, so it takes any).
  [[nodiscard]] std::optional<bool> hit(int id, double x, double y_from_top);

  // The windows alive, by id (kept by the windows themselves).
  void enrol(int id, shell_windows::Window* window) { windows_[id] = window; }
  void leave(int id) { windows_.erase(id); }

  void emit(const std::string& line) {
    if (sink_) sink_(line);
  }

  // The status item and its menus (sim/status_menus.cpp), one line each:
  //   {"effect":"status_item","icon":"sparkles","image":PATH|null,"template":false,"title":…,
  //    "tooltip":…}
  //   {"effect":"status_tooltip","tooltip":…}   {"effect":"status_item_removed"}
  //   {"effect":"menu","items":[{"checked":true,"children":[],"enabled":true,"tag":17,
  //    "title":"全自动"},{"separator":true},…]}   (tag null for labels and submenus)
  //   {"effect":"main_menu","items":[…, each with "key" and "action"]}
  // A pop-up returns at once unless a scripted choice waits (set_menu_choices), which it takes.
  std::unique_ptr<status_menus::StatusItem> create_status_item(
      const status_menus::StatusItemSpec& spec, status_menus::StatusItemHandlers handlers) override;
  bool pop_up_menu(const std::vector<status_menus::MenuItem>& items,
                   const status_menus::Chosen& chosen) override;
  bool install_main_menu(const std::vector<status_menus::MenuItem>& menu,
                         const status_menus::Chosen& chosen) override;
  void set_menu_choices(std::vector<std::int64_t> tags) { menu_choices_ = std::move(tags); }
  // A click on the status item; false when there is none.
  bool status_click(status_menus::StatusClick click);
  // The enabled command of that tag in the menu popped up last is chosen; false when it has none.
  bool choose_menu_item(std::int64_t tag);
  // A key with Control in a chat window: the main menu's item of that key; false when none.
  bool press_menu_key(const std::string& key);
  // The menu a host of the exported menu would show now, as a "menu" line's items; none
  // without an item or a menu.
  [[nodiscard]] std::optional<std::string> exported_menu();
  // The status item's leaving (its destructor).
  void status_item_removed();

 private:
  shell_windows::Window* enrolled(int id);

  Sink sink_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  struct Timer {
    std::chrono::nanoseconds due;
    std::uint64_t order;
    std::function<void()> work;
  };
  std::vector<Timer> timers_;
  std::chrono::nanoseconds now_{};
  std::uint64_t next_timer_ = 0;
  std::function<bool()> idle_;
  bool quit_ = false;
  std::function<void()> terminate_;
  std::function<void()> screens_changed_;
  std::vector<screens::Screen> screens_;
  std::optional<std::size_t> main_;
  std::vector<std::int64_t> answers_;
  std::size_t next_answer_ = 0;
  std::vector<std::optional<std::string>> panel_answers_;
  std::size_t next_panel_answer_ = 0;
  std::shared_ptr<WebStore> store_;
  bool refuse_store_ = false;
  bool refuse_orb_ = false;
  bool refuse_chat_ = false;
  int next_window_ = 1;
  std::map<int, shell_windows::Window*> windows_;
  screens::Point pointer_{};
  bool primary_pressed_ = false;
  std::vector<std::optional<screens::Point>> drag_steps_;
  std::optional<status_menus::StatusItemHandlers> status_handlers_;
  std::vector<status_menus::MenuItem> last_menu_;
  status_menus::Chosen last_chosen_;
  std::vector<status_menus::MenuItem> main_menu_;
  status_menus::Chosen main_chosen_;
  std::vector<std::int64_t> menu_choices_;
  std::vector<int> chat_windows_;
};

}  // namespace kesu::platform::sim
