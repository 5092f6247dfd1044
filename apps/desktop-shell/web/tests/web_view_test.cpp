#include "desktop-shell/web/web_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop-shell/web/policies.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell::web {
namespace {

using nlohmann::json;
using platform::sim::Navigation;
using platform::sim::NavigationOutcome;
namespace wv = platform::web_view;

base::url::Url url(std::string_view text) {
  return *base::url::Url::parse(text);
}

// One view on the stand-in, its channel drained into `events` and its posts into `posted`.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sender, receiver] = make_ui_channel([] {});
    receiver_.emplace(std::move(receiver));
    sender_.emplace(sender);
    create(/*transparent=*/false, "https://chat.example/?device=d");
  }

  void create(bool transparent, std::string_view page) {
    handle_.reset();
    auto store = open_web_data_store(toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    auto handle = create_web_view(
        **store,
        {.transparent = transparent,
         .page_url = url(page),
         .host = nullptr,
         .frame = {0, 0, 1080, 760},
         .sender = *sender_,
         .toolkit = &toolkit_,
         .intake = [this](const PostedMessage& message) -> std::optional<ui_events::PageMessage> {
           posted_.push_back(message);
           return ui_events::PageMessage{.message = message::Ready{}, .from_orb = message.from_orb};
         },
         .serve = [this](const std::optional<std::filesystem::path>& root,
                         const std::optional<std::string>& url) -> std::expected<SchemeReply, int> {
           served_.push_back(url.value_or("(none)"));
           if (!root) return std::unexpected(-1100);
           if (!url) return std::unexpected(-1000);
           return SchemeReply{
               .status = 200, .headers = {{"Content-Type", "text/css"}}, .body = "a{}"};
         }});
    ASSERT_TRUE(handle) << handle.error();
    handle_.emplace(std::move(*handle));
    view_ = toolkit_.web_store()->views().back();
  }

  std::vector<UiEvent> events() {
    std::vector<UiEvent> out;
    while (auto event = receiver_->try_receive()) out.push_back(std::move(*event));
    return out;
  }

  platform::sim::ShellToolkit toolkit_{[](const std::string&) {}};
  std::optional<UiSender> sender_;
  std::optional<UiReceiver> receiver_;
  std::optional<WebViewHandle> handle_;
  platform::sim::WebView* view_ = nullptr;
  std::vector<PostedMessage> posted_;
  std::vector<std::string> served_;
};

TEST(DataStore, EachDeviceHasItsOwnStoreAfterSystem13) {
  EXPECT_EQ(data_store_identifier("dev_1"), "b65159af-72e8-53e8-9e53-170e2b81c5c4");
  EXPECT_NE(data_store_identifier("dev_2"), data_store_identifier("dev_1"));
  platform::sim::ShellToolkit toolkit([](const std::string&) {});
  ASSERT_TRUE(open_web_data_store(toolkit, "dev_1", 14));
  EXPECT_EQ(toolkit.web_store()->spec().identifier, "b65159af-72e8-53e8-9e53-170e2b81c5c4");
  ASSERT_TRUE(open_web_data_store(toolkit, "dev_1", 13));
  EXPECT_EQ(toolkit.web_store()->spec().identifier, std::nullopt);
  toolkit.refuse_web_store(true);
  auto refused = open_web_data_store(toolkit, "dev_1", 14);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "webview_runtime_unavailable");
}

TEST(SamePageUrl, OnlyTheFragmentMayDiffer) {
  const auto page = url("vaxo-plugins://local/a/index.html");
  const struct {
    std::string_view text;
    bool same;
  } cases[] = {
      {"vaxo-plugins://local/a/index.html", true},
      {"vaxo-plugins://local/a/index.html#x", true},
      {"vaxo-plugins://local/a/index.html?x", false},
      {"vaxo-plugins://local/a/./index.html", true},  // the same once parsed
      {"vaxo-plugins://local/b/index.html", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_page_url(page, c.text), c.same) << c.text;
  EXPECT_TRUE(same_page_url(url("https://chat.example/?d=1#top"), "HTTPS://Chat.Example:443/?d=1"));
}

TEST(Policies, ResponsesAndAttachments) {
  const struct {
    std::string_view name;
    wv::NavigationResponse response;
    wv::Policy want;
  } cases[] = {
      {"a page", {}, wv::Policy::allow},
      {"inline", {.content_disposition = "inline"}, wv::Policy::allow},
      {"an attachment after white space",
       {.content_disposition = "  Attachment; filename=a.zip"},
       wv::Policy::cancel},
      {"an attachment after a no-break space",
       {.content_disposition = "\u00a0attachment"},
       wv::Policy::cancel},
      {"too short to be one", {.content_disposition = " attachmen"}, wv::Policy::allow},
      {"a subframe's response", {.main_frame = false}, wv::Policy::cancel},
      {"a type the view cannot show", {.can_show_mime_type = false}, wv::Policy::cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_response_policy(c.response), c.want) << c.name;
  }
}

TEST_F(WebViewTest, TheViewIsMadeWithTheBridgeTheHandlerAndTheScheme) {
  const auto& spec = view_->spec();
  EXPECT_EQ(spec.user_script, bridge_shim());
  EXPECT_NE(spec.user_script.find("__vaxoDeliver"), std::string::npos);
  EXPECT_EQ(spec.handler_name, "vaxo");
  EXPECT_EQ(spec.scheme, "vaxo-plugins");
  EXPECT_FALSE(spec.transparent);
  EXPECT_EQ(spec.background.red, 25);
  EXPECT_EQ(spec.background.alpha, 255);
  // Nothing loads until asked; then the page URL.
  EXPECT_TRUE(view_->loads().empty());
  EXPECT_EQ(load_page(*handle_), std::nullopt);
  EXPECT_EQ(view_->loads(), std::vector<std::string>{"https://chat.example/?device=d"});

  auto refusing = std::make_shared<platform::sim::WebStore>(wv::StoreSpec{});
  refusing->refuse_views(true);
  auto failed = create_web_view(*refusing, {.transparent = false,
                                            .page_url = url("https://chat.example/"),
                                            .host = nullptr,
                                            .frame = {},
                                            .sender = *sender_});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "webview_controller_failed");
}

TEST_F(WebViewTest, NavigationsStayOnThePage) {
  const struct {
    std::string_view name;
    Navigation navigation;
    NavigationOutcome want;
  } cases[] = {
      {"the page", {.url = "https://chat.example/?device=d"}, NavigationOutcome::finished},
      {"a link elsewhere", {.url = "https://chat.example/elsewhere"}, NavigationOutcome::cancelled},
      {"another origin", {.url = "https://evil.example/?device=d"}, NavigationOutcome::cancelled},
      {"a new window",
       {.url = "https://chat.example/?device=d", .has_target_frame = false},
       NavigationOutcome::cancelled},
      {"a subframe loading the page",
       {.url = "https://chat.example/?device=d", .main_frame = false},
       NavigationOutcome::cancelled},
      {"an unknown frame whose response is a subframe's",
       {.url = "https://chat.example/?device=d",
        .main_frame = std::nullopt,
        .response_main_frame = false},
       NavigationOutcome::cancelled},
      {"an attachment",
       {.url = "https://chat.example/?device=d", .content_disposition = "attachment"},
       NavigationOutcome::cancelled},
  };
  for (const auto& c : cases) EXPECT_EQ(view_->navigate(c.navigation), c.want) << c.name;
  // The fragment of the page itself may change.
  EXPECT_TRUE(view_->navigate_same_document("https://chat.example/?device=d#top"));
  EXPECT_FALSE(view_->navigate_same_document("https://chat.example/?device=e"));
  EXPECT_EQ(view_->url(), "https://chat.example/?device=d#top");
}

TEST_F(WebViewTest, LoadsAndFailuresReachTheMainThreadWithTheirPage) {
  create(/*transparent=*/true, "https://chat.example/?mode=orb");
  view_->set_zoom(2.0);
  ASSERT_EQ(view_->navigate({.url = "https://chat.example/?mode=orb"}),
            NavigationOutcome::finished);
  EXPECT_EQ(view_->zoom(), 1.0);
  // A cancellation posts nothing; another failure and a crash post PageFailed.
  view_->navigate({.url = "https://chat.example/x"});
  view_->navigate({.url = "https://chat.example/?mode=orb", .fail_code = wv::kCancelledCode});
  view_->navigate({.url = "https://chat.example/?mode=orb", .fail_code = -1001});
  view_->crash();
  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<ui_events::PageLoaded>(got[0]));
  EXPECT_TRUE(std::get<ui_events::PageLoaded>(got[0]).from_orb);
  ASSERT_TRUE(std::holds_alternative<ui_events::PageFailed>(got[1]));
  EXPECT_TRUE(std::get<ui_events::PageFailed>(got[1]).from_orb);
  EXPECT_TRUE(std::holds_alternative<ui_events::PageFailed>(got[2]));
}

TEST_F(WebViewTest, DeliveriesGoOnlyToThePageAsAnArgument) {
  const json value = {{"type", "voice_reply"}, {"text", "a \"quoted\" \\ back\nline 中文"}};
  deliver_to_page(*handle_, value);  // nothing loaded yet
  EXPECT_TRUE(view_->deliveries().empty());

  view_->navigate({.url = "https://chat.example/?device=d"});
  view_->navigate_same_document("https://chat.example/?device=d#x");
  deliver_to_page(*handle_, value);
  ASSERT_EQ(view_->deliveries().size(), 1u);
  const auto& delivered = view_->deliveries()[0];
  EXPECT_EQ(delivered.body, "window.__vaxoDeliver && window.__vaxoDeliver(rawJson);");
  EXPECT_EQ(delivered.argument_name, "rawJson");
  EXPECT_EQ(delivered.argument,
            R"({"text":"a \"quoted\" \\ back\nline 中文","type":"voice_reply"})");
  EXPECT_EQ(json::parse(delivered.argument), value);

  // Another page (a query is not a fragment), or a text that cannot be JSON: dropped.
  handle_->page_url->set(url("https://chat.example/?device=e"));
  deliver_to_page(*handle_, value);
  handle_->page_url->set(url("https://chat.example/?device=d"));
  deliver_to_page(*handle_, json{{"text", std::string("\xff")}});
  EXPECT_EQ(view_->deliveries().size(), 1u);
}

TEST_F(WebViewTest, PostsReachTheIntakeWithTheirFrameAndTheCommittedUrl) {
  view_->navigate({.url = "https://chat.example/?device=d"});
  (void)events();
  view_->post({.main_frame = true,
               .frame_url = "https://chat.example/?device=d",
               .body = R"({"type":"ready"})"});
  view_->post({.main_frame = false, .frame_url = "https://chat.example/frame", .body = "{}"});
  view_->post(
      {.main_frame = true, .frame_url = "https://chat.example/?device=d", .body = std::nullopt});
  ASSERT_EQ(posted_.size(), 3u);
  EXPECT_FALSE(posted_[0].from_orb);
  EXPECT_EQ(posted_[0].page_url.href(), "https://chat.example/?device=d");
  EXPECT_EQ(posted_[0].view_url, "https://chat.example/?device=d");
  EXPECT_TRUE(posted_[0].main_frame);
  EXPECT_EQ(posted_[0].body, R"({"type":"ready"})");
  EXPECT_FALSE(posted_[1].main_frame);
  EXPECT_EQ(posted_[1].frame_url, "https://chat.example/frame");
  EXPECT_EQ(posted_[2].body, std::nullopt);
  EXPECT_EQ(events().size(), 3u);  // what the intake admitted, posted as page messages
}

TEST_F(WebViewTest, StoppedSchemeTasksAreNotAnswered) {
  // Before the plugins folder is set the serve step sees none.
  auto early = view_->start_scheme(1, "vaxo-plugins://local/p1/a.css");
  EXPECT_EQ(early->error, -1100);
  set_plugins_root(*handle_->plugins_root, "/plugins");
  auto served = view_->start_scheme(2, "vaxo-plugins://local/p1/a.css");
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "a{}");
  EXPECT_EQ(view_->start_scheme(3, std::nullopt)->error, -1000);

  // A task stopped while its file is read gets no answer; a new task with its identity does.
  view_->stop_scheme(4);
  handle_->scheme_context->serve = [this](const auto&, const auto&) {
    view_->stop_scheme(4);
    return std::expected<SchemeReply, int>(SchemeReply{});
  };
  auto stopped = view_->start_scheme(4, "vaxo-plugins://local/p1/a.css");
  EXPECT_EQ(stopped->answers, 0);
  handle_->scheme_context->serve = [](const auto&, const auto&) {
    return std::expected<SchemeReply, int>(SchemeReply{});
  };
  EXPECT_EQ(view_->start_scheme(4, "vaxo-plugins://local/p1/a.css")->status, 200);
}

TEST_F(WebViewTest, PopUpsAndDevicesAreRefusedAndConfirmRunsTheAlert) {
  EXPECT_FALSE(view_->popup());
  EXPECT_FALSE(view_->permission_request());
  toolkit_.set_alert_answers({0, 1});
  EXPECT_TRUE(view_->confirm("x"));
  EXPECT_FALSE(view_->confirm("y"));
}

TEST_F(WebViewTest, WithoutItsContextNothingReachesTheShell) {
  view_->navigate({.url = "https://chat.example/?device=d"});
  (void)events();
  // What teardown does first: a callback that still arrives finds no context.
  clear_contexts(*handle_);
  EXPECT_EQ(view_->navigate({.url = "https://chat.example/?device=d", .fail_code = -1}),
            NavigationOutcome::cancelled);
  view_->crash();
  view_->post({.main_frame = true, .frame_url = "https://chat.example/?device=d", .body = "{}"});
  set_plugins_root(*handle_->plugins_root, "/plugins");
  EXPECT_EQ(view_->start_scheme(1, "vaxo-plugins://local/p1/a.css")->error, -1100);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(served_.empty());

  teardown_web_view(std::move(*handle_));
  handle_.reset();
  EXPECT_TRUE(toolkit_.web_store()->views().empty());
}

}  // namespace
}  // namespace kesu::desktop_shell::web
