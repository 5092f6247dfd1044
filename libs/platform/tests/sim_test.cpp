// The stand-in as the capture layer meets it: scenarios, samples on the serial queue only when
// the screen changed, scaled padded BGRA, reconfiguration callbacks on the registering thread's
// run loop, knobs, and the control socket.
#include "base/testing/tree.h"
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/run_loop.h"
#include "platform/sim/sim.h"

namespace kesu::platform::sim {
namespace {

using namespace std::chrono_literals;
using namespace screen_capture;

constexpr const char* kRetina =
    R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800],"background":"#102030"}],)"
    R"("pointer":[2000,2000]})";

TEST(Scenario, RefusesWhatTheStandInCannotShow) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"displays":[]})", "a scenario has 1 to 32 displays"},
      {R"({"displays":[{"id":1,"bounds":[0,0,1,1]}]})", "exactly one display must be main"},
      {R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]},{"id":1,"bounds":[0,0,1,1]}]})",
       "display id 1 given twice"},
      {R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1],"background":"red"}]})",
       "display 1: colour is not #rrggbb"},
      {R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]}],"knobs":{"missing_class":"NSView"}})",
       "unknown class NSView"},
      {R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]}],"knobs":{"start":"maybe"}})",
       nullptr},
      {R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]}],)"
       R"("clipboard":{"paste_output_hex":"abc"}})",
       "paste_output_hex is at most 65536 hexadecimal digits, in pairs"},
      {R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]}],"opener":{"exit":256}})", nullptr},
  };
  for (const auto& c : cases) {
    auto s = read_scenario(c.json);
    ASSERT_FALSE(s.has_value()) << c.json;
    if (c.error) {
      EXPECT_EQ(s.error(), c.error);
    }
  }
  EXPECT_TRUE(
      load_scenario_file(kesu::testing::source_path("libs/platform/sim/scenarios/retina.json")).has_value());
}

TEST(Scenario, SessionFactsAnswerAsGivenOrUnknown) {
  using session_info::ConsoleSession;
  const std::string display = R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1,1]}])";
  auto without = make_sim(*read_scenario(display + "}"));
  EXPECT_EQ(without->console_session(), ConsoleSession::unknown);
  EXPECT_EQ(without->product_version(), std::nullopt);
  EXPECT_EQ(without->ioreg_output(), std::nullopt);

  auto with = make_sim(*read_scenario(
      display +
      R"(,"console_session":false,"product_version":"14.6.1","ioreg_output":"\"IOPlatformUUID\" = \"A\"\n"})"));
  EXPECT_EQ(with->console_session(), ConsoleSession::no);
  EXPECT_EQ(with->product_version(), "14.6.1");
  EXPECT_EQ(with->ioreg_output(), "\"IOPlatformUUID\" = \"A\"\n");
  with->load(*read_scenario(display + R"(,"console_session":true})"));
  EXPECT_EQ(with->console_session(), ConsoleSession::yes);
  EXPECT_EQ(with->product_version(), std::nullopt);
  EXPECT_EQ(with->ioreg_output(), std::nullopt);

  // The system's value never exceeds its 64-byte buffer.
  for (const std::size_t size : {std::size_t{0}, std::size_t{64}}) {
    auto s = read_scenario(display + R"(,"product_version":")" + std::string(size, '1') + R"("})");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "product_version has 1 to 63 bytes");
  }
}

// Collects what a stream delivers.
struct Output final : StreamOutput {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<SampleBuffer>> samples;
  std::vector<std::optional<Error>> stops;
  void did_output_sample(SampleBuffer* s, OutputType) override {
    std::lock_guard lock(m);
    samples.push_back(s->retain());
    cv.notify_all();
  }
  void did_stop(const std::optional<Error>& e) override {
    std::lock_guard lock(m);
    stops.push_back(e);
    cv.notify_all();
  }
  std::size_t wait_samples(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(m);
    cv.wait_for(lock, limit, [&] { return samples.size() >= n; });
    return samples.size();
  }
};

std::optional<Error> wait(const std::function<void(Completion)>& call) {
  std::promise<std::optional<Error>> p;
  call([&](std::optional<Error> e) { p.set_value(std::move(e)); });
  auto f = p.get_future();
  EXPECT_EQ(f.wait_for(2s), std::future_status::ready);
  return f.get();
}

struct Running {
  std::shared_ptr<Output> out = std::make_shared<Output>();
  std::shared_ptr<Stream> stream;
};

Running start(Sim& sim, std::uint32_t w, std::uint32_t h) {
  Running r;
  auto& sc = sim.screen_capture();
  auto filter = sc.create_content_filter(std::make_shared<ShareableDisplay>(ShareableDisplay{1}));
  StreamConfiguration config{w, h, kPixelFormatBGRA, true, true, 3, {1, 60, 1, 0}};
  r.stream = sc.create_stream(filter, config, r.out);
  EXPECT_TRUE(
      r.stream->add_stream_output(r.out, OutputType::screen, *SerialQueue::create("test-sck"))
          .has_value());
  EXPECT_FALSE(wait([&](Completion c) { r.stream->start_capture(std::move(c)); }).has_value());
  return r;
}

TEST(Stream, SamplesAtStartThenOnlyOnChangeScaledAndPadded) {
  auto sim = make_sim(*read_scenario(kRetina));
  auto r = start(*sim, 1440, 900);
  ASSERT_EQ(r.out->wait_samples(1), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.out->wait_samples(2, 0ms), 1u);  // a still screen sends nothing more

  auto sample = r.out->samples[0];
  auto img = sample->image_buffer();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 1440u);  // scaled from the 2880x1800 mode to the configured size
  EXPECT_EQ(img->height(), 900u);
  EXPECT_GT(img->bytes_per_row(), 1440u * 4);
  ASSERT_EQ(img->lock_read_only(), 0);
  const std::uint8_t* px = img->base_address() + 899 * img->bytes_per_row() + 1439 * 4;
  EXPECT_EQ(px[0], 0x30);  // B, G, R, A of "#102030"
  EXPECT_EQ(px[1], 0x20);
  EXPECT_EQ(px[2], 0x10);
  EXPECT_EQ(px[3], 0xff);
  img->unlock_read_only();
  auto att = sample->attachments();
  ASSERT_TRUE(att && att->size() == 1 && (*att)[0].status);
  EXPECT_EQ((*att)[0].status->as_int64, 0);
  EXPECT_EQ(sample->presentation_time().timescale, 10'000'000);

  ASSERT_TRUE(sim->apply(R"({"op":"move_pointer","x":10,"y":10})").has_value());
  EXPECT_EQ(r.out->wait_samples(2), 2u);
  auto a = r.out->samples[0]->presentation_time().value,
       b = r.out->samples[1]->presentation_time().value;
  EXPECT_GE(b - a,
            100'000);  // at most 60 a second: 1/60 s is 166,667 units, give or take the clock
  EXPECT_FALSE(wait([&](Completion c) { r.stream->stop_capture(std::move(c)); }).has_value());
  ASSERT_TRUE(
      sim->apply(R"({"op":"paint","display":1,"rect":[0,0,10,10],"color":"#ffffff"})").has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.out->wait_samples(3, 0ms), 2u);  // stopped: nothing more
}

TEST(Stream, KnobsShapeSamplesAndAnswers) {
  auto sim = make_sim(*read_scenario(kRetina));
  ASSERT_TRUE(
      sim->apply(R"({"op":"knobs","knobs":{"attachments":"present","status":3,"status_width":32,)"
                 R"("pts":[-5,1],"retain_fails":true,"start":"error","start_error":"denied"}})")
          .has_value());
  auto filter = sim->screen_capture().create_content_filter(
      std::make_shared<ShareableDisplay>(ShareableDisplay{1}));
  auto out = std::make_shared<Output>();
  auto stream = sim->screen_capture().create_stream(
      filter, {64, 40, kPixelFormatBGRA, true, true, 3, {1, 60, 1, 0}}, out);
  ASSERT_TRUE(
      stream->add_stream_output(out, OutputType::screen, *SerialQueue::create("q")).has_value());
  auto e = wait([&](Completion c) { stream->start_capture(std::move(c)); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->localized_description, "denied");

  ASSERT_TRUE(
      sim->apply(
             R"({"op":"knobs","knobs":{"status":3,"status_width":32,"pts":[-5,1],"retain_fails":true}})")
          .has_value());
  struct Peek final : StreamOutput {
    std::promise<void> got;
    std::optional<std::vector<SampleAttachments>> att;
    Time pts;
    bool retained = true;
    void did_output_sample(SampleBuffer* s, OutputType) override {
      att = s->attachments();
      pts = s->presentation_time();
      retained = s->retain() != nullptr;
      got.set_value();
    }
    void did_stop(const std::optional<Error>&) override {}
  };
  auto peek = std::make_shared<Peek>();
  auto s2 = sim->screen_capture().create_stream(
      filter, {64, 40, kPixelFormatBGRA, true, true, 3, {1, 60, 1, 0}}, peek);
  ASSERT_TRUE(
      s2->add_stream_output(peek, OutputType::screen, *SerialQueue::create("q2")).has_value());
  EXPECT_FALSE(wait([&](Completion c) { s2->start_capture(std::move(c)); }).has_value());
  ASSERT_EQ(peek->got.get_future().wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(peek->att && peek->att->size() == 1);
  EXPECT_FALSE((*peek->att)[0].status->as_int64.has_value());
  EXPECT_EQ((*peek->att)[0].status->as_int32, 3);
  EXPECT_EQ(peek->pts.value, -5);
  EXPECT_FALSE(peek->retained);

  ASSERT_TRUE(sim->apply(R"({"op":"stop_streams","error":"display gone"})").has_value());
  // did_stop reached the delegate of the running stream (checked through the socket test below)
}

TEST(Displays, ReconfigurationCallsBackBeginThenChangeOnTheRegisteringLoop) {
  auto sim = make_sim(*read_scenario(kRetina));
  auto& d = sim->displays();
  EXPECT_EQ(d.main_display_id(), 1u);
  EXPECT_EQ(d.active_displays(32).ids, std::vector<display::DisplayId>{1});
  std::vector<std::uint32_t> flags;
  std::thread::id where;
  std::promise<std::shared_ptr<RunLoop>> started;
  std::thread watcher([&] {
    auto reg = d.add_reconfiguration_callback([&](display::DisplayId, std::uint32_t f) {
      flags.push_back(f);
      where = std::this_thread::get_id();
      if (flags.size() == 2) RunLoop::current()->stop();
    });
    ASSERT_TRUE(reg.has_value());
    auto loop = RunLoop::current();
    auto keep = std::make_shared<RunLoop::Source>();
    loop->add_source(keep);
    started.set_value(loop);
    loop->run();
    d.remove_reconfiguration_callback(*reg);
  });
  started.get_future().wait();
  {
    auto r = sim->apply(R"({"op":"set_mode","display":1,"width":1440,"height":900})");
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  watcher.join();
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{display::kBeginConfiguration, display::kSetMode}));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(d.current_mode(1)->pixel_width, 1440u);

  ASSERT_TRUE(
      sim->apply(
             R"({"op":"knobs","knobs":{"duplicate_main":true,"reconfiguration_callback_error":1001}})")
          .has_value());
  EXPECT_EQ(d.active_displays(32).ids, (std::vector<display::DisplayId>{1, 1}));
  EXPECT_EQ(d.add_reconfiguration_callback([](auto, auto) {}).error(), 1001);
  EXPECT_EQ(sim->apply(R"({"op":"paint","display":9,"rect":[0,0,1,1],"color":"#000000"})").error(),
            "unknown display 9");
}

TEST(Desktop, WindowsFocusAndWhatAReadChanges) {
  auto sim = make_sim(*read_scenario(R"({
    "displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],
    "frontmost":{"pid":501,"name":"Editor"},
    "windows":[{"pid":501,"pid_width":32,"number":4294967296,"bounds":[10,10,20,20]},
               {"pid":501,"on_screen":false,"number":8},{"pid":1,"desktop":true,"layer":null}],
    "focus":{"element":{"role":"AXTextField","selection_bounds":[1,2,3,4]}}})"));
  namespace wl = window_list;
  auto all = sim->window_list().copy_window_info(0, wl::kNullWindow);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_FALSE((*all)[2].layer);
  auto shown = sim->window_list().copy_window_info(
      wl::kOptionOnScreenOnly | wl::kOptionExcludeDesktopElements, wl::kNullWindow);
  ASSERT_EQ(shown->size(), 1u);
  const auto& w = (*shown)[0];
  EXPECT_FALSE(w.owner_pid->as_int64);  // a 32-bit number
  EXPECT_EQ(w.owner_pid->as_int32, 501);
  EXPECT_EQ(w.number->as_int64, 4294967296);  // too large to read as 32 bits
  EXPECT_FALSE(w.number->as_int32);
  EXPECT_EQ(w.layer->as_int64, 0);
  EXPECT_EQ(w.bounds->x, 10);

  EXPECT_EQ(sim->workspace().frontmost_application()->localized_name, "Editor");
  auto app = sim->accessibility().create_application(501);
  EXPECT_EQ(app->set_messaging_timeout(0.05f), 0);
  EXPECT_EQ(sim->last_messaging_timeout(), 0.05f);
  auto focused = app->copy_attribute_value("AXFocusedUIElement");
  auto element = std::get<std::shared_ptr<accessibility::Element>>(*focused);
  EXPECT_EQ(std::get<std::string>(*element->copy_attribute_value("AXRole")), "AXTextField");
  EXPECT_EQ(element->copy_attribute_value("AXTitle").error(), accessibility::kErrorNoValue);
  auto range = element->copy_attribute_value("AXSelectedTextRange");
  auto bounds = std::get<accessibility::Rect>(
      *element->copy_parameterized_attribute_value("AXBoundsForRange", *range));
  EXPECT_EQ(bounds.size.height, 4);

  // Reading a sample's pixels with the copy knobs moves the windows and drops the focus, and the
  // next read undoes it.
  ASSERT_TRUE(sim->apply(
      R"({"op":"knobs","knobs":{"window_moves_during_copy":true,"focus_lost_during_copy":true}})"));
  auto r = start(*sim, 32, 20);
  ASSERT_EQ(r.out->wait_samples(1), 1u);
  auto img = r.out->samples[0]->image_buffer();
  for (double x : {11.0, 10.0}) {
    ASSERT_EQ(img->lock_read_only(), 0);
    img->unlock_read_only();
    EXPECT_EQ((*sim->window_list().copy_window_info(0, 0))[0].bounds->x, x);
    EXPECT_EQ(app->copy_attribute_value("AXFocusedUIElement").has_value(), x == 10.0);
  }

  EXPECT_EQ(sim->apply(R"({"op":"set_windows","windows":[{"pid":1,"pid_width":16}]})").error(),
            "pid_width is 64 or 32");
  ASSERT_TRUE(sim->apply(R"({"op":"set_frontmost"})"));
  EXPECT_FALSE(sim->workspace().frontmost_application());
  ASSERT_TRUE(sim->apply(R"({"op":"set_accessibility","trusted":false})"));
  EXPECT_FALSE(sim->accessibility().is_process_trusted());
}

TEST(ControlSocket, AnswersEachLineAndStopsStreams) {
  const std::string path = "/tmp/kesu-sim-test-" + std::to_string(::getpid()) + ".sock";
  auto scenario = *read_scenario(kRetina);
  scenario.socket = path;
  auto sim = make_sim(scenario);
  auto r = start(*sim, 144, 90);
  ASSERT_EQ(r.out->wait_samples(1), 1u);

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string lines =
      "{\"op\":\"move_pointer\",\"x\":10,\"y\":10}\n{\"op\":\"jump\"}\n{\"op\":\"stop_streams\"}\n";
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("ok\nerror: "));
  EXPECT_TRUE(answer.ends_with("\nok\n"));
  std::unique_lock lock(r.out->m);
  r.out->cv.wait_for(lock, 2s, [&] { return !r.out->stops.empty(); });
  ASSERT_EQ(r.out->stops.size(), 1u);
  EXPECT_FALSE(r.out->stops[0].has_value());  // no error: "stopped unexpectedly"
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace kesu::platform::sim
