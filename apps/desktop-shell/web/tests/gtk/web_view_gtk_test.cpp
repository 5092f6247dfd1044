// The shell's web views on WebKitGTK, on a display (tests/web_view_gtk.sh starts Xvfb), hosting
// the loopback chat page (tools/peers/chat-page, its path in KESU_CHAT_PAGE): what the bridge
// carries between a real page and the shell, and what the policies keep the view from.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/web/policies.h"
#include "desktop-shell/web/web_view.h"
#include "platform/linux/gtk/gtk_toolkit.h"

extern char** environ;

namespace kesu::desktop_shell::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace wv = platform::web_view;

// The chat page's server: commands on its standard input, reports from its standard output;
// `arguments` follow the script's path.
class ChatPage {
 public:
  explicit ChatPage(std::vector<std::string> arguments = {}) {
    const char* script = std::getenv("KESU_CHAT_PAGE");
    if (!script) return;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string node = "node";
    std::vector<char*> argv{node.data(), const_cast<char*>(script)};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = ::fdopen(in[1], "w");
    reader_ = std::thread([this, fd = out[0]] {
      FILE* stream = ::fdopen(fd, "r");
      char* line = nullptr;
      size_t size = 0;
      while (::getline(&line, &size, stream) > 0) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        if (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
      }
      std::free(line);
      std::fclose(stream);
    });
  }
  ~ChatPage() {
    if (commands_) std::fclose(commands_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  void command(const json& value) {
    std::fprintf(commands_, "%s\n", value.dump().c_str());
    std::fflush(commands_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<json> reports(std::string_view kind) {
    std::vector<json> out;
    for (const auto& line : lines()) {
      const json value = json::parse(line, nullptr, false);
      if (value.is_object() && value.value("report", "") == kind) out.push_back(value);
    }
    return out;
  }
  bool requested(std::string_view path) {
    for (const auto& r : reports("request")) {
      if (r["path"] == path) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class WebViewGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new kesu::testing::ScratchDir("kesu-web-gtk");
    ::setenv("XDG_DATA_HOME", home_->root().c_str(), 1);
    toolkit_ = platform::gtk::open_toolkit().release();
    page_ = new ChatPage();
  }
  static void TearDownTestSuite() {
    delete page_;
    delete toolkit_;
    delete home_;
  }

  void SetUp() override {
    ASSERT_TRUE(toolkit_) << "no display";
    ASSERT_TRUE(std::getenv("KESU_CHAT_PAGE"));
    ASSERT_TRUE(wait_for([] { return !page_->lines().empty(); }));
    origin_ = "http://127.0.0.1:" + page_->lines().front();
    auto [sender, receiver] = make_ui_channel([] {});
    receiver_.emplace(std::move(receiver));
    sender_.emplace(sender);
    auto store = open_web_data_store(*toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    store_ = *store;
    window_ = toolkit_->create_window({.kind = platform::shell_windows::WindowKind::chat_window,
                                       .title = "Tavren · 和我聊聊",
                                       .frame = {0, 0, 800, 600},
                                       .background = {25, 24, 23, 255}});
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    if (handle_) teardown_web_view(std::move(*handle_));
    handle_.reset();
    window_.reset();
    store_.reset();
  }

  // Runs the main loop until `done` holds (true) or a minute has passed (false).
  static bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool timed_out = false;
    toolkit_->run_nested([&] {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return timed_out = true;
      // The loop blocks until a source fires: a short timer keeps it turning.
      toolkit_->post_after(20ms, [] {});
      return false;
    });
    return !timed_out;
  }

  void open(std::string_view path, bool real_intake = false) {
    open_url(origin_ + std::string(path), real_intake);
  }
  void open_url(const std::string& url, bool real_intake = false) {
    // Every post is recorded; with the real intake it then decides as in the shell.
    Intake recorder = [this, real = real_intake ? page_intake() : Intake()](
                          const PostedMessage& m) -> std::optional<ui_events::PageMessage> {
      posted_.push_back(m);
      if (real) return real(m);
      return std::nullopt;
    };
    auto handle = create_web_view(*store_, {.transparent = false,
                                            .page_url = *base::url::Url::parse(url),
                                            .host = window_.get(),
                                            .frame = {0, 0, 800, 600},
                                            .sender = *sender_,
                                            .toolkit = toolkit_,
                                            .intake = recorder,
                                            .serve = {}});
    ASSERT_TRUE(handle) << handle.error();
    handle_.emplace(std::move(*handle));
    if (plugins_) set_plugins_root(*handle_->plugins_root, *plugins_);
    window_->order_front();
    ASSERT_EQ(load_page(*handle_), std::nullopt);
  }

  std::vector<UiEvent> events() {
    std::vector<UiEvent> out;
    while (auto event = receiver_->try_receive()) out.push_back(std::move(*event));
    return out;
  }

  // Waits for the next post the page makes after `seen` posts.
  bool wait_posted(std::size_t count) {
    return wait_for([&] { return posted_.size() >= count; });
  }

  static inline kesu::testing::ScratchDir* home_ = nullptr;
  static inline platform::shell_toolkit::Toolkit* toolkit_ = nullptr;
  static inline ChatPage* page_ = nullptr;
  std::string origin_;
  std::optional<UiSender> sender_;
  std::optional<UiReceiver> receiver_;
  std::shared_ptr<wv::WebStore> store_;
  std::unique_ptr<platform::shell_windows::Window> window_;
  std::optional<WebViewHandle> handle_;
  std::vector<PostedMessage> posted_;
  std::optional<std::filesystem::path> plugins_;
  std::vector<ui_events::PageMessage> admitted_;

  // A bare view of the store, without the bridge, whose navigation `recorder` follows.
  std::unique_ptr<wv::WebView> recorded_view(wv::NavigationDelegate& recorder) {
    return store_->create_view({.host = window_.get(),
                                .frame = {0, 0, 800, 600},
                                .transparent = false,
                                .background = {},
                                .user_script = "",
                                .handler_name = "vaxo",
                                .scheme = "",
                                .handler = nullptr,
                                .navigation = &recorder,
                                .ui = nullptr,
                                .schemes = nullptr});
  }

  // Collects the admitted page messages among the events.
  void collect() {
    for (auto& event : events()) {
      if (auto* m = std::get_if<ui_events::PageMessage>(&event)) admitted_.push_back(std::move(*m));
    }
  }
};

TEST_F(WebViewGtk, TheIntakeAdmitsTheChatPagesReadyAndDropsWhatComesFromElsewhere) {
  open("/", /*real_intake=*/true);
  ASSERT_TRUE(wait_for([&] {
    collect();
    return !admitted_.empty();
  }));
  ASSERT_EQ(admitted_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<message::Ready>(admitted_[0].message));
  EXPECT_FALSE(admitted_[0].from_orb);
  // An iframe's post, a number, a post while the view shows another page than its own: dropped.
  page_->command({{"do", "iframe_post"}, {"message", {{"type", "ready"}}}});
  page_->command({{"do", "post_raw"}, {"body", 5}});
  handle_->page_url->set(*base::url::Url::parse(origin_ + "/next-page"));
  page_->command({{"do", "post"}, {"message", {{"type", "ready"}}}});
  // The page reports its posts done before the view has handed them over: wait for all four
  // (the ready, the iframe's, the number, the other page's) before the view is back on its page.
  ASSERT_TRUE(wait_for([&] { return page_->reports("done").size() >= 3; }));
  ASSERT_TRUE(wait_posted(4));
  handle_->page_url->set(*base::url::Url::parse(origin_ + "/"));
  page_->command({{"do", "post"}, {"message", {{"type", "show_chat"}}}});
  ASSERT_TRUE(wait_for([&] {
    collect();
    return admitted_.size() >= 2;
  }));
  ASSERT_EQ(admitted_.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<message::ShowChat>(admitted_[1].message));
}

TEST_F(WebViewGtk, APluginPageFetchesItsPluginsFilesUpTo32MiB) {
  const auto plugins = home_->root() / "plugins";
  std::filesystem::create_directories(plugins / "p1");
  {
    std::ofstream page(plugins / "p1" / "index.html");
    page << R"(<!doctype html><meta charset="utf-8"><script>
      function get(name) {
        return fetch(name).then(function (r) {
          return r.arrayBuffer().then(function (b) {
            var h = {};
            ['Content-Type', 'Content-Length', 'X-Content-Type-Options', 'Cache-Control']
                .forEach(function (n) { h[n] = r.headers.get(n); });
            return {status: r.status, headers: h, length: b.byteLength};
          });
        }, function (e) { return {error: String(e)}; });
      }
      Promise.all([get('a.txt'), get('b.txt')]).then(function (both) {
        window.chrome.webview.postMessage({a: both[0], b: both[1]});
      });
    </script>)";
  }
  for (const auto& [name, size] :
       {std::pair{"a.txt", 33'554'432}, std::pair{"b.txt", 33'554'433}}) {
    std::ofstream(plugins / "p1" / name).close();
    std::filesystem::resize_file(plugins / "p1" / name, size);
  }
  plugins_ = plugins;
  open_url("vaxo-plugins://local/p1/index.html");
  ASSERT_TRUE(wait_posted(1));
  const json got = json::parse(posted_[0].body.value_or("null"));
  EXPECT_EQ(got["a"]["status"], 200) << got;
  EXPECT_EQ(got["a"]["length"], 33'554'432) << got;
  EXPECT_EQ(got["a"]["headers"], json::parse(R"({"Content-Type":"text/plain; charset=utf-8",
      "Content-Length":"33554432","X-Content-Type-Options":"nosniff","Cache-Control":"no-store"})"));
  EXPECT_TRUE(got["b"].contains("error")) << got;
  std::filesystem::remove_all(plugins);
}

TEST_F(WebViewGtk, TheChatPagesReadyComesFromItsMainFrameAndDeliveriesArriveUnchanged) {
  open("/");
  ASSERT_TRUE(wait_posted(1));
  const std::string page = origin_ + "/";
  EXPECT_TRUE(posted_[0].main_frame);
  EXPECT_EQ(posted_[0].frame_url, page);
  EXPECT_EQ(posted_[0].view_url, page);
  EXPECT_EQ(posted_[0].body, R"({"type":"ready"})");
  EXPECT_FALSE(posted_[0].from_orb);
  ASSERT_TRUE(wait_for([&] { return !events().empty(); }));  // PageLoaded

  const json value = {{"type", "echo"}, {"text", "a \"quoted\" \\ back\nline 中文"}};
  const std::size_t before = page_->reports("received").size();
  deliver_to_page(*handle_, value);
  ASSERT_TRUE(wait_for([&] { return page_->reports("received").size() > before; }));
  EXPECT_EQ(page_->reports("received").back()["data"], value);
}

TEST_F(WebViewGtk, IframesBodiesThatAreNoTextAndAViewThatLeftItsPageAreToldApart) {
  open("/");
  ASSERT_TRUE(wait_posted(1));
  // A frame inside the page: its post says it is no main frame.
  page_->command({{"do", "iframe_post"}, {"message", {{"type", "ready"}}}});
  ASSERT_TRUE(wait_posted(2));
  EXPECT_FALSE(posted_[1].main_frame);
  EXPECT_EQ(posted_[1].frame_url, "about:blank");
  EXPECT_EQ(posted_[1].body, R"({"type":"ready"})");

  page_->command({{"do", "post_raw"}, {"body", 5}});
  ASSERT_TRUE(wait_posted(3));
  EXPECT_TRUE(posted_[2].main_frame);
  EXPECT_EQ(posted_[2].body, std::nullopt);

  // The page URL moves on: the view still shows the old page, which the intake is told.
  handle_->page_url->set(*base::url::Url::parse(origin_ + "/next-page"));
  page_->command({{"do", "post"}, {"message", {{"type", "ready"}}}});
  ASSERT_TRUE(wait_posted(4));
  EXPECT_EQ(posted_[3].view_url, origin_ + "/");
  EXPECT_EQ(posted_[3].page_url.href(), origin_ + "/next-page");
  // Nor is anything delivered to it.
  const std::size_t before = page_->reports("received").size();
  deliver_to_page(*handle_, json{{"type", "x"}});
  page_->command({{"do", "post"}, {"message", {{"type", "ping"}}}});
  ASSERT_TRUE(wait_posted(5));
  EXPECT_EQ(page_->reports("received").size(), before);
}

TEST_F(WebViewGtk, LinksAndFramesElsewhereAreCancelledAndTheFragmentStaysThePage) {
  open("/");
  ASSERT_TRUE(wait_posted(1));
  page_->command({{"do", "navigate"}, {"url", "/elsewhere"}});
  page_->command({{"do", "iframe"}, {"path", "/frame"}});
  page_->command({{"do", "fragment"}, {"hash", "top"}});
  page_->command({{"do", "post"}, {"message", {{"type", "ping"}}}});
  ASSERT_TRUE(wait_posted(2));
  EXPECT_EQ(posted_[1].body, R"({"type":"ping"})");  // the page is still there
  EXPECT_FALSE(page_->requested("/elsewhere"));
  EXPECT_FALSE(page_->requested("/frame"));
  // The same-document change moves the committed URL (its news may come after the post's).
  EXPECT_TRUE(wait_for([&] { return handle_->web_view->url() == origin_ + "/#top"; }));
}

// The platform's view with delegates that record what it reports, under the shell's policies.
struct Recorder : wv::NavigationDelegate {
  base::url::Url page;
  std::vector<int> failures;
  int finished = 0;
  explicit Recorder(base::url::Url url) : page(std::move(url)) {}
  wv::Policy decide_navigation_action(const wv::NavigationAction& action) override {
    return navigation_action_policy(&page, action);
  }
  wv::Policy decide_navigation_response(const wv::NavigationResponse& response) override {
    return navigation_response_policy(response);
  }
  void on_navigation_failed(int code) override { failures.push_back(code); }
  void on_navigation_finished() override { ++finished; }
  void on_content_process_terminated() override {}
};

TEST_F(WebViewGtk, AnAttachmentResponseIsCancelledAsACancellation) {
  Recorder recorder(*base::url::Url::parse(origin_ + "/attachment"));
  auto view = recorded_view(recorder);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->load(origin_ + "/attachment"));
  ASSERT_TRUE(wait_for([&] { return !recorder.failures.empty() || recorder.finished > 0; }));
  EXPECT_EQ(recorder.failures, std::vector<int>{wv::kCancelledCode});
  EXPECT_EQ(recorder.finished, 0);
  EXPECT_EQ(view->url(), std::nullopt);
  view->detach();
}

TEST_F(WebViewGtk, ACertificateFromAnUntrustedAuthorityFailsTheLoadBeforeAnyRequest) {
  // The build's test CA, which the system's trust bundle does not hold.
  const char* anchors = std::getenv("KESU_TEST_ANCHORS");
  if (!anchors) GTEST_SKIP() << "KESU_TEST_ANCHORS names no folder of the build's test CA";
  const std::string dir = anchors;
  ChatPage untrusted({"--tls", dir + "/localhost.pem", dir + "/localhost.key"});
  ASSERT_TRUE(wait_for([&] { return !untrusted.lines().empty(); }));
  const std::string url = "https://127.0.0.1:" + untrusted.lines().front() + "/";
  Recorder recorder(*base::url::Url::parse(url));
  auto view = recorded_view(recorder);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->load(url));
  ASSERT_TRUE(wait_for([&] { return !recorder.failures.empty() || recorder.finished > 0; }));
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_NE(recorder.failures[0], wv::kCancelledCode);
  EXPECT_EQ(recorder.finished, 0);
  EXPECT_EQ(view->url(), std::nullopt);
  EXPECT_FALSE(untrusted.requested("/"));
  view->detach();
}

}  // namespace
}  // namespace kesu::desktop_shell::web
