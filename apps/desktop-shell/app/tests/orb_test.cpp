// The orb panel on the toolkit's stand-in: its shape rule and fallback oval by the numbers, the
// window trace, the resize rule, the companion it shows, the drag loop and the saved position.
#include "desktop-shell/app/orb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/plugins/official.h"
#include "desktop-shell/plugins/user_made.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using platform::screens::Rect;
using Shape = std::optional<CompanionShape>;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OrbShape, HitPoints) {
  const Shape none, rect = CompanionShape::Rect, ellipse = CompanionShape::Ellipse;
  struct Case {
    double w, h;
    Shape shape;
    bool shown;
    double x, y;  // from the bottom left
    OrbHit hit;
  };
  const Case cases[] = {
      {70, 70, none, true, 1, 1, OrbHit::none},  // outside the 12-point corner circle
      {70, 70, none, true, 12, 1, OrbHit::web_view},
      {70, 70, none, true, 2, 67, OrbHit::none},
      {70, 70, rect, true, 2, 67, OrbHit::web_view},  // radius 6 takes what 12 leaves out
      {70, 70, rect, true, 0.5, 69.5, OrbHit::none},
      {10, 40, none, true, 1.5, 37, OrbHit::web_view},  // radius 5: half the width
      {10, 40, none, true, 0.2, 39.8, OrbHit::none},
      {100, 50, ellipse, true, 5, 5, OrbHit::none},
      {100, 50, ellipse, true, 50, 25, OrbHit::web_view},
      {100, 50, ellipse, true, 100, 25, OrbHit::web_view},  // the edge counts
      {70, 70, none, true, 70, 35, OrbHit::web_view},
      {70, 70, none, true, 70.01, 35, OrbHit::none},
      {70, 70, none, true, 35, -0.01, OrbHit::none},
      {70, 70, none, false, 35, 35, OrbHit::view},  // a hidden web view is never the answer
      {0, 70, none, true, 0, 35, OrbHit::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orb_hit_test(c.w, c.h, c.shape, c.shown, c.x, c.y), c.hit)
        << c.w << "x" << c.h << " at " << c.x << "," << c.y;
  }
}

TEST(OrbShape, FallbackOval) {
  const auto near = [](const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) < 1e-9 && std::abs(a.y - b.y) < 1e-9 &&
           std::abs(a.width - b.width) < 1e-9 && std::abs(a.height - b.height) < 1e-9;
  };
  EXPECT_TRUE(near(fallback_oval(70, 70).square, {9.8, 9.8, 50.4, 50.4}));
  EXPECT_TRUE(near(fallback_oval(20, 20).square, {2.8, 2.8, 16, 16}));  // the least diameter
  EXPECT_TRUE(near(fallback_oval(100, 50).square, {32, 7, 36, 36}));
  const auto oval = fallback_oval(70, 70);
  EXPECT_EQ(std::vector({oval.red, oval.green, oval.blue, oval.alpha}),
            std::vector({0.25, 0.38, 0.5, 0.92}));
}

TEST(WindowTraceRecord, Members) {
  EXPECT_EQ(window_trace_record("move_loop_entered", 4096, Rect{-0.5, 12.4, 70, 70}, 77),
            R"({"capture_released":null,"event":"move_loop_entered","hwnd":4096,"left":-1,)"
            R"("pid":77,"schema":"vaxo.window-diagnostic.v1","top":12})");
  EXPECT_EQ(window_trace_record("drag_bridge_received", 0, std::nullopt, 1),
            R"({"capture_released":null,"event":"drag_bridge_received","hwnd":0,"left":0,)"
            R"("pid":1,"schema":"vaxo.window-diagnostic.v1","top":0})");
}

TEST(WindowTraceRecord, NothingWithoutTheVariableAndAtMost64) {
  kesu::testing::ScratchDir scratch;
  const fs::path file = scratch / "trace.jsonl";
  ::unsetenv("KESU_SHELL_WINDOW_TRACE");
  WindowTrace unset;
  unset.record("move_loop_entered", nullptr);
  EXPECT_FALSE(fs::exists(file));

  ::setenv("KESU_SHELL_WINDOW_TRACE", file.c_str(), 1);
  WindowTrace trace;
  for (int i = 0; i < 70; ++i) trace.record("move_loop_entered", nullptr);
  ::unsetenv("KESU_SHELL_WINDOW_TRACE");
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 64);
}

class Orb : public ::testing::Test {
 protected:
  void SetUp() override {
    toolkit_.set_screens({{.frame = {0, 0, 1440, 900}, .visible = {0, 0, 1440, 900}}}, 0);
    fs::create_directories(plugins_);
    fs::create_directories(profile_);
    auto [sender, receiver] = make_ui_channel([] {});
    receiver_.emplace(std::move(receiver));
    state_.ui_sender = sender;
    state_.plugins_folder = plugins_;
    state_.profile_dir = profile_;
    state_.window_position_path = profile_ / "window-position.json";
    state_.orb_panel =
        toolkit_.create_window({.kind = platform::shell_windows::WindowKind::orb_panel,
                                .title = "orb",
                                .frame = {1346, 553, 70, 70},
                                .background = {}});
    auto store = web::open_web_data_store(toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    store_ = *store;
    auto view = web::create_web_view(
        *store_, {.transparent = true,
                  .page_url = *base::url::Url::parse("https://chat.example/?mode=orb"),
                  .host = state_.orb_panel.get(),
                  .frame = {0, 0, 70, 70},
                  .sender = sender,
                  .toolkit = &toolkit_,
                  .intake = {},
                  .serve = {}});
    ASSERT_TRUE(view);
    state_.orb_web_view = std::move(*view);
    view_ = toolkit_.web_store()->views().back();
    attach_orb_panel(*main_, state_);
  }
  void TearDown() override { set_current_companion(std::nullopt); }

  Rect frame() { return state_.orb_panel->frame(); }
  std::string make_companion(bool whole) {
    const fs::path picture = scratch_ / "me.png";
    std::ofstream(picture) << "png";
    auto made = plugins::create_companion_from_picture(plugins_, "me", picture, whole);
    EXPECT_TRUE(made);
    EXPECT_TRUE(plugins::choose_plugin(plugins_, PluginKind::Companion, made->id, std::nullopt));
    return made->id;
  }

  kesu::testing::ScratchDir scratch_;
  fs::path plugins_ = scratch_ / "plugins";
  fs::path profile_ = scratch_ / "profile";
  std::vector<std::string> effects_;
  platform::sim::ShellToolkit toolkit_{
      [this](const std::string& line) { effects_.push_back(line); }};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>(toolkit_);
  std::shared_ptr<platform::web_view::WebStore> store_;
  std::optional<UiReceiver> receiver_;
  AppState state_;
  platform::sim::WebView* view_ = nullptr;
};

TEST_F(Orb, ResizeKeepsTheTopAndTheNearerSide) {
  ops::resize_orb(*main_, state_, 282, 70);
  EXPECT_EQ(frame(), (Rect{1134, 553, 282, 70}));  // right half: the right edge stays
  ops::resize_orb(*main_, state_, 70, 100);
  EXPECT_EQ(frame(), (Rect{1346, 523, 70, 100}));  // and the top edge
  state_.orb_panel->set_frame({24, 553, 70, 70});
  ops::resize_orb(*main_, state_, 282, 70);
  EXPECT_EQ(frame(), (Rect{24, 553, 282, 70}));  // left half: the left edge stays
  ops::resize_orb(*main_, state_, 2000, 70);
  EXPECT_EQ(frame(), (Rect{0, 553, 1440, 70}));  // fitted into the screen
  EXPECT_EQ(state_.orb_size.width, 2000);
}

TEST_F(Orb, ChosenCompanionAtStartAndAfterChanges) {
  ASSERT_TRUE(plugins::ensure_official_companions(plugins_));
  show_chosen_companion(*main_, state_, false, false);
  EXPECT_TRUE(state_.orb_page_active);
  EXPECT_TRUE(state_.trusted_companion_shown);
  EXPECT_EQ(state_.orb_web_view->page_url->get().href(),
            "vaxo-plugins://local/vaxo.minimal-halo/index.html");
  EXPECT_TRUE(view_->loads().empty());  // start-up loads it with the other pages
  EXPECT_EQ(frame(), (Rect{1346, 553, 70, 70}));
  EXPECT_EQ(current_companion()->shape, CompanionShape::Rect);

  // A taller companion grows downward from the same top edge (moved left onto the screen), and
  // its page loads.
  const std::string id = make_companion(/*whole=*/false);
  show_chosen_companion(*main_, state_, true, false);
  EXPECT_EQ(frame(), (Rect{1260, 443, 180, 180}));
  EXPECT_EQ(view_->loads(), std::vector<std::string>{"vaxo-plugins://local/" + id + "/index.html"});
  EXPECT_FALSE(state_.trusted_companion_shown);
  EXPECT_EQ(current_companion()->shape, CompanionShape::Ellipse);
  EXPECT_EQ(orb_hit_test(state_, 5, 5), OrbHit::none);

  // The same again: no reload, unless asked or the page failed.
  show_chosen_companion(*main_, state_, true, false);
  EXPECT_EQ(view_->loads().size(), 1u);
  show_chosen_companion(*main_, state_, true, true);
  EXPECT_EQ(view_->loads().size(), 2u);
  state_.orb_page_failed = true;
  ops::redraw_orb_native(state_);
  EXPECT_TRUE(orb_fallback_drawn());
  show_chosen_companion(*main_, state_, true, false);
  EXPECT_EQ(view_->loads().size(), 3u);
  EXPECT_FALSE(state_.orb_page_failed);
  EXPECT_FALSE(orb_fallback_drawn());
  EXPECT_TRUE(state_.orb_panel->visible());
  EXPECT_TRUE(view_->visible());

  // Back to the built-in page: no companion, the orb goes.
  ASSERT_TRUE(plugins::choose_plugin(plugins_, PluginKind::Companion, std::nullopt, std::nullopt));
  show_chosen_companion(*main_, state_, true, false);
  EXPECT_FALSE(state_.orb_page_active);
  EXPECT_FALSE(state_.orb_panel->visible());
  EXPECT_FALSE(view_->visible());
  EXPECT_EQ(current_companion(), std::nullopt);
}

TEST_F(Orb, AnEditedOfficialCompanionIsNotTrusted) {
  ASSERT_TRUE(plugins::ensure_official_companions(plugins_));
  std::ofstream(plugins_ / "vaxo.minimal-halo" / "index.html") << "<p>changed</p>";
  show_chosen_companion(*main_, state_, false, false);
  EXPECT_TRUE(state_.orb_page_active);
  EXPECT_FALSE(state_.trusted_companion_shown);
}

TEST_F(Orb, FallbackOvalFollowsThePage) {
  ASSERT_TRUE(plugins::ensure_official_companions(plugins_));
  show_chosen_companion(*main_, state_, false, false);
  effects_.clear();
  state_.orb_page_failed = true;
  ops::redraw_orb_native(state_);
  state_.orb_page_failed = false;
  ops::redraw_orb_native(state_);
  EXPECT_EQ(effects_,
            (std::vector<std::string>{
                R"({"effect":"fallback_oval","id":1,"oval":[9.8,9.8,50.4,0.25,0.38,0.5,0.92]})",
                R"({"effect":"fallback_oval","id":1,"oval":null})"}));
}

TEST_F(Orb, DragMovesThePanelAndSavesItsPlace) {
  kesu::testing::ScratchDir trace_dir;
  const fs::path trace = trace_dir / "trace.jsonl";
  ::setenv("KESU_SHELL_WINDOW_TRACE", trace.c_str(), 1);
  main_->install_app_state(std::move(state_));
  toolkit_.set_pointer({1380, 590}, true);
  // A key press ends it as a release does: the last motion's place stays.
  toolkit_.script_drag({platform::screens::Point{1300, 600}, platform::screens::Point{700.5, 379.5},
                        std::nullopt, platform::screens::Point{0, 0}});
  ops::run_window_drag_loop(*main_);
  ::unsetenv("KESU_SHELL_WINDOW_TRACE");
  auto state = main_->borrow_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->orb_panel->frame(), (Rect{666.5, 342.5, 70, 70}));
  EXPECT_EQ(read_text(profile_ / "window-position.json"), R"({"x":667,"y":343})");
  std::ifstream in(trace);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    events.push_back(nlohmann::json::parse(line)["event"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"move_loop_entered", "move_loop_exited"}));
}

TEST_F(Orb, DragWithoutTheButtonOnlyFitsAndSaves) {
  state_.orb_panel->set_frame({1400.4, -20.5, 70, 70});
  main_->install_app_state(std::move(state_));
  toolkit_.set_pointer({10, 10}, false);
  toolkit_.script_drag({platform::screens::Point{500, 500}});
  ops::run_window_drag_loop(*main_);
  EXPECT_EQ(read_text(profile_ / "window-position.json"), R"({"x":1370,"y":0})");
}

TEST_F(Orb, SavedPositionRoundsAndFollowsNoLink) {
  state_.orb_panel->set_frame({100.5, -20.5, 70, 70});
  save_orb_position(state_);
  EXPECT_EQ(read_text(state_.window_position_path), R"({"x":101,"y":-21})");

  fs::remove(state_.window_position_path);
  const fs::path elsewhere = scratch_ / "elsewhere.json";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, state_.window_position_path);
  save_orb_position(state_);
  EXPECT_EQ(read_text(elsewhere), "keep");
  EXPECT_TRUE(fs::is_symlink(state_.window_position_path));
}

}  // namespace
}  // namespace kesu::desktop_shell
