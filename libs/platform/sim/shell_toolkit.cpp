#include "platform/sim/shell_toolkit.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ns_string.h"

namespace kesu::platform::sim {
namespace {

using Json = nlohmann::json;

Json frame_json(const screens::Rect& r) {
  return Json::array({r.x, r.y, r.width, r.height});
}

const char* chrome_name(shell_windows::Chrome chrome) {
  switch (chrome) {
    case shell_windows::Chrome::standard:
      return "standard";
    case shell_windows::Chrome::floating:
      return "floating";
    case shell_windows::Chrome::borderless:
      return "borderless";
  }
  return "standard";
}

Json look_json(const shell_windows::Look& look) {
  return Json{{"chrome", chrome_name(look.chrome)},
              {"level", look.level},
              {"alpha", look.alpha},
              {"opaque", look.opaque},
              {"shadow", look.shadow},
              {"ignore_mouse", look.ignore_mouse}};
}

class SimWindow final : public shell_windows::Window {
 public:
  SimWindow(ShellToolkit& toolkit, int id, screens::Rect frame, bool chat)
      : toolkit_(toolkit), id_(id), frame_(frame), chat_(chat) {
    toolkit_.enrol(id_, this);
  }
  ~SimWindow() override { toolkit_.leave(id_); }
  [[nodiscard]] int id() const { return id_; }
  screens::Rect frame() override { return frame_; }
  void set_frame(const screens::Rect& frame) override {
    frame_ = frame;
    toolkit_.emit(Json{{"effect", "frame"}, {"id", id_}, {"frame", frame_json(frame)}}.dump());
  }
  std::optional<std::size_t> screen() override {
    return screens::screen_of(frame_, toolkit_.screens());
  }
  void order_front() override {
    visible_ = true;
    if (chat_) key_ = true;
    toolkit_.emit(Json{{"effect", "order_front"}, {"id", id_}}.dump());
  }
  void order_out() override {
    visible_ = false;
    key_ = false;
    toolkit_.emit(Json{{"effect", "order_out"}, {"id", id_}}.dump());
  }
  void set_look(const shell_windows::Look& look) override {
    look_ = look;
    Json line = look_json(look);
    line["effect"] = "look";
    line["id"] = id_;
    toolkit_.emit(line.dump());
  }
  void set_dark_appearance(bool dark) override {
    toolkit_.emit(Json{{"effect", "appearance"}, {"id", id_}, {"dark", dark}}.dump());
  }
  void on_events(shell_windows::WindowEvents events) override { events_ = std::move(events); }
  void order_front_regardless() override {
    visible_ = true;
    toolkit_.emit(Json{{"effect", "order_front"}, {"id", id_}, {"key", false}}.dump());
  }
  bool key() override { return key_; }
  bool miniaturized() override { return miniaturized_; }
  // The system reports the change on a later turn, as a window manager does.
  void miniaturize() override {
    toolkit_.emit(Json{{"effect", "miniaturize"}, {"id", id_}}.dump());
    if (miniaturized_) return;
    miniaturized_ = true;
    key_ = false;
    report(&shell_windows::WindowEvents::miniaturized);
  }
  void deminiaturize() override {
    toolkit_.emit(Json{{"effect", "deminiaturize"}, {"id", id_}}.dump());
    if (!miniaturized_) return;
    miniaturized_ = false;
    report(&shell_windows::WindowEvents::deminiaturized);
  }
  void zoom() override { toolkit_.emit(Json{{"effect", "zoom"}, {"id", id_}}.dump()); }
  bool perform_drag() override {
    if (!toolkit_.primary_button_pressed()) return false;
    toolkit_.emit(Json{{"effect", "window_drag"}, {"id", id_}}.dump());
    return true;
  }
  // A user's act on the window: "close", "resize", "miniaturize", "deminiaturize", "resign_key".
  bool act(const std::string& act) {
    if (act == "close") return report(&shell_windows::WindowEvents::close);
    if (act == "resize") return report(&shell_windows::WindowEvents::resized);
    if (act == "miniaturize") {
      miniaturize();
      return true;
    }
    if (act == "deminiaturize") {
      deminiaturize();
      return true;
    }
    if (act == "resign_key") {
      key_ = false;
      return report(&shell_windows::WindowEvents::resigned_key);
    }
    return false;
  }
  Json record() const {
    Json line = look_json(look_);
    line["frame"] = frame_json(frame_);
    line["visible"] = visible_;
    line["key"] = key_;
    line["miniaturized"] = miniaturized_;
    return line;
  }
  bool visible() override { return visible_; }
  void set_hit_shape(shell_windows::HitShape contains) override { shape_ = std::move(contains); }
  void set_fallback_oval(std::optional<shell_windows::Oval> oval) override {
    Json drawn = nullptr;
    if (oval) {
      drawn = Json::array({oval->square.x, oval->square.y, oval->square.width, oval->red,
                           oval->green, oval->blue, oval->alpha});
    }
    toolkit_.emit(Json{{"effect", "fallback_oval"}, {"id", id_}, {"oval", drawn}}.dump());
  }
  void on_clicks(std::function<void(int)> primary, std::function<void()> secondary) override {
    primary_ = std::move(primary);
    secondary_ = std::move(secondary);
  }
  std::function<void(int)> primary_;
  std::function<void()> secondary_;
  shell_windows::HitShape shape_;

 private:
  bool report(std::function<void()> shell_windows::WindowEvents::* which) {
    if (!(events_.*which)) return false;
    toolkit_.post([handler = events_.*which] { handler(); });
    return true;
  }

  ShellToolkit& toolkit_;
  int id_;
  screens::Rect frame_;
  bool chat_;
  bool visible_ = false;
  bool key_ = false;
  bool miniaturized_ = false;
  shell_windows::Look look_;
  shell_windows::WindowEvents events_;
};

}  // namespace

void ShellToolkit::track_drag(shell_windows::Window& window,
                              const std::function<void(screens::Point)>& dragged) {
  const int id = static_cast<SimWindow&>(window).id();
  emit(Json{{"effect", "drag_begin"}, {"id", id}}.dump());
  const auto steps = std::exchange(drag_steps_, {});
  for (const auto& step : steps) {
    if (!step) {
      primary_pressed_ = false;
      break;
    }
    pointer_ = *step;
    dragged(*step);
  }
  emit(Json{{"effect", "drag_end"}, {"id", id}}.dump());
}

shell_windows::Window* ShellToolkit::enrolled(int id) {
  const auto found = windows_.find(id);
  return found == windows_.end() ? nullptr : found->second;
}

bool ShellToolkit::click(int id, int count) {
  auto* window = static_cast<SimWindow*>(enrolled(id));
  if (!window || !window->primary_) return false;
  window->primary_(count);
  return true;
}

bool ShellToolkit::secondary_click(int id) {
  auto* window = static_cast<SimWindow*>(enrolled(id));
  if (!window || !window->secondary_) return false;
  window->secondary_();
  return true;
}

bool ShellToolkit::window_act(int id, const std::string& act) {
  auto* window = static_cast<SimWindow*>(enrolled(id));
  return window && window->act(act);
}

std::optional<std::string> ShellToolkit::window_record(int id) {
  auto* window = static_cast<SimWindow*>(enrolled(id));
  if (!window) return std::nullopt;
  return window->record().dump();
}

std::optional<bool> ShellToolkit::hit(int id, double x, double y_from_top) {
  auto* window = static_cast<SimWindow*>(enrolled(id));
  if (!window || !window->shape_) return std::nullopt;
  return window->shape_(x, y_from_top);
}

void ShellToolkit::set_screens(std::vector<screens::Screen> all, std::optional<std::size_t> main) {
  screens_ = std::move(all);
  main_ = main;
}

void ShellToolkit::raise_terminate_signal() {
  post([this] {
    if (terminate_) terminate_();
  });
}

void ShellToolkit::notify_screens_changed() {
  post([this] {
    if (screens_changed_) screens_changed_();
  });
}

void ShellToolkit::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

void ShellToolkit::post_after(std::chrono::nanoseconds delay, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  timers_.push_back(
      {now_ + std::max(delay, std::chrono::nanoseconds{}), next_timer_++, std::move(work)});
}

std::chrono::nanoseconds ShellToolkit::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ShellToolkit::timers_waiting() {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void ShellToolkit::advance(std::chrono::nanoseconds delay) {
  run_pending();
  std::chrono::nanoseconds target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + std::max(delay, std::chrono::nanoseconds{});
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      auto next =
          std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
          });
      if (next == timers_.end() || next->due > target) {
        now_ = target;
        return;
      }
      now_ = next->due;
      work = std::move(next->work);
      timers_.erase(next);
    }
    work();
    run_pending();
  }
}

std::size_t ShellToolkit::pending() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool ShellToolkit::run_pending() {
  bool any = false;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return any;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    any = true;
    work();
  }
}

void ShellToolkit::run() {
  quit_ = false;
  while (!quit_) {
    if (run_pending()) continue;
    if (!idle_ || !idle_()) break;
  }
  quit_ = false;
}

void ShellToolkit::run_nested(const std::function<bool()>& done) {
  while (!done()) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;  // nothing could make it done
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

std::unique_ptr<shell_windows::Window> ShellToolkit::create_window(
    const shell_windows::WindowSpec& spec) {
  const bool orb = spec.kind == shell_windows::WindowKind::orb_panel;
  if ((orb && refuse_orb_) || (!orb && refuse_chat_)) return nullptr;
  const int id = next_window_++;
  if (!orb) chat_windows_.push_back(id);
  emit(Json{{"effect", "window"},
            {"id", id},
            {"kind", orb ? "orb_panel" : "chat_window"},
            {"title", ns_string(spec.title)},
            {"frame", frame_json(spec.frame)}}
           .dump());
  return std::make_unique<SimWindow>(*this, id, spec.frame, !orb);
}

void ShellToolkit::set_activation_policy(bool regular) {
  emit(Json{{"effect", "activation_policy"}, {"regular", regular}}.dump());
}

std::optional<std::int64_t> ShellToolkit::run_alert(const alert::Alert& alert) {
  // The modal loop: what was posted before the alert appeared runs while it shows.
  std::size_t budget = pending();
  run_nested([&budget] { return budget-- == 0; });
  std::int64_t answer = 0;
  if (next_answer_ < answers_.size()) answer = answers_[next_answer_++];
  Json buttons = Json::array();
  for (const auto& b : alert.buttons) buttons.push_back(ns_string(b));
  emit(Json{{"effect", "alert"},
            {"title", ns_string(alert.title)},
            {"text", ns_string(alert.message)},
            {"style", alert::style_name(alert.style)},
            {"buttons", buttons},
            {"answer", answer}}
           .dump());
  return answer;
}

std::optional<std::string> ShellToolkit::choose_path(bool folder, const std::string& message,
                                                     const std::vector<std::string>& file_types) {
  std::optional<std::string> answer;
  if (next_panel_answer_ < panel_answers_.size()) answer = panel_answers_[next_panel_answer_++];
  emit(Json{{"effect", "open_panel"},
            {"folder", folder},
            {"message", ns_string(message)},
            {"types", file_types},
            {"answer", answer ? Json(*answer) : Json()}}
           .dump());
  return answer;
}

std::shared_ptr<web_view::WebStore> ShellToolkit::open_web_store(const web_view::StoreSpec& spec) {
  if (refuse_store_) return nullptr;
  emit(Json{{"effect", "web_store"},
            {"identifier", spec.identifier ? Json(*spec.identifier) : Json(nullptr)}}
           .dump());
  store_ = std::make_shared<WebStore>(spec);
  return store_;
}

}  // namespace kesu::platform::sim
