#include "desktop-shell/web/web_view.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/sha256.h"
#include "desktop-shell/web/bridge_shim_text.h"
#include "desktop-shell/web/page_intake.h"
#include "desktop-shell/web/policies.h"
#include "platform/session_info.h"

namespace kesu::desktop_shell::web {

namespace wv = platform::web_view;

namespace {

constexpr std::string_view kHandlerName = "vaxo";
constexpr std::string_view kContextVariable = "_vaxoCtx";
constexpr std::string_view kDeliverScript =
    "window.__vaxoDeliver && window.__vaxoDeliver(rawJson);";
constexpr std::string_view kStoreNamespace = "vaxo.macos.wkwebsitedatastore.v1:";

constexpr unsigned kDefaultOsMajorVersion = 14;

}  // namespace

class NavigationDelegate final : public wv::NavigationDelegate {
 public:
  ClassInstance instance;
  wv::WebView* view = nullptr;

  wv::Policy decide_navigation_action(const wv::NavigationAction& action) override {
    auto* context = context_of<PageContext>(&instance);
    if (!context) return wv::Policy::cancel;
    const base::url::Url page = read_page_url(*context->page_url);
    return navigation_action_policy(&page, action);
  }
  wv::Policy decide_navigation_response(const wv::NavigationResponse& response) override {
    return navigation_response_policy(response);
  }
  void on_navigation_failed(int code) override {
    auto* context = context_of<PageContext>(&instance);
    if (!context || code == wv::kCancelledCode) return;
    post_to_main(context->sender, UiEvent{ui_events::PageFailed{context->from_orb}});
  }
  void on_navigation_finished() override {
    if (view) view->reset_zoom();
    if (auto* context = context_of<PageContext>(&instance)) {
      post_to_main(context->sender, UiEvent{ui_events::PageLoaded{context->from_orb}});
    }
  }
  void on_content_process_terminated() override {
    if (auto* context = context_of<PageContext>(&instance)) {
      post_to_main(context->sender, UiEvent{ui_events::PageFailed{context->from_orb}});
    }
  }
};

class UiDelegate final : public wv::UiDelegate {
 public:
  ClassInstance instance;
  platform::shell_toolkit::Toolkit* toolkit = nullptr;

  bool allow_popup() override { return false; }
  bool allow_permission_request() override { return false; }
  bool run_confirm_panel(const std::string& message) override {
    if (!toolkit) return false;
    const auto answer = toolkit->run_alert({.title = "Tavren",
                                            .message = message,
                                            .style = platform::alert::Style::informational,
                                            .buttons = {"继续", "取消"}});
    return answer == 0;
  }
};

class ScriptMessageHandler final : public wv::ScriptMessageHandler {
 public:
  ClassInstance instance;

  void on_script_message(wv::ScriptMessage message) override {
    auto* context = context_of<PageContext>(&instance);
    if (!context || !context->intake) return;
    PostedMessage posted{.from_orb = context->from_orb,
                         .page_url = read_page_url(*context->page_url),
                         .view_url = context->view ? context->view->url() : std::nullopt,
                         .main_frame = message.main_frame,
                         .frame_url = std::move(message.frame_url),
                         .body = std::move(message.body)};
    // WebKit hands the post over on the main thread, from its own turn of the loop: the
    // message is dispatched here, not one turn later.
    if (auto admitted = context->intake(posted)) {
      post_here(context->sender, UiEvent{std::move(*admitted)});
    }
  }
};

class SchemeHandler final : public wv::SchemeHandler {
 public:
  ClassInstance instance;

  void start_scheme_task(const std::shared_ptr<wv::SchemeTask>& task) override {
    if (!task) return;
    auto* context = context_of<SchemeContext>(&instance);
    if (!context || !context->serve) {
      task->fail(kSchemeFileMissing);
      return;
    }
    const std::uint64_t identity = task->identity();
    (void)context->stopped.take(identity);
    const auto root = context->plugins_root ? context->plugins_root->get() : std::nullopt;
    auto reply = context->serve(root, task->url());
    if (!reply) {
      task->fail(reply.error());
      return;
    }
    if (context->stopped.contains(identity)) return;
    task->respond(reply->status, reply->headers, std::move(reply->body));
  }
  void stop_scheme_task(std::uint64_t identity) override {
    if (auto* context = context_of<SchemeContext>(&instance)) context->stopped.insert(identity);
  }
};

WebViewHandle::WebViewHandle() = default;
WebViewHandle::WebViewHandle(WebViewHandle&&) noexcept = default;
WebViewHandle& WebViewHandle::operator=(WebViewHandle&&) noexcept = default;
WebViewHandle::~WebViewHandle() {
  // The view first: it may call its delegates until it goes.
  if (web_view) web_view->detach();
  web_view.reset();
}

base::url::Url read_page_url(const PageUrl& page_url) {
  return page_url.get();
}

bool same_page_url(const base::url::Url& page_url, std::string_view text) {
  return desktop_shell::same_page_url(page_url.href(), text);
}

void StoppedTasks::insert(std::uint64_t identity) {
  std::lock_guard lock(mutex_);
  set_.insert(identity);
}

bool StoppedTasks::take(std::uint64_t identity) {
  std::lock_guard lock(mutex_);
  return set_.erase(identity) > 0;
}

bool StoppedTasks::contains(std::uint64_t identity) const {
  std::lock_guard lock(mutex_);
  return set_.contains(identity);
}

Intake page_intake() {
  return [](const PostedMessage& posted) -> std::optional<ui_events::PageMessage> {
    auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
      if (!text) return std::nullopt;
      return std::string_view(*text);
    };
    auto message = receive_page_message(posted.from_orb, posted.page_url.href(),
                                        PagePost{.main_frame = posted.main_frame,
                                                 .frame_url = view(posted.frame_url),
                                                 .view_url = view(posted.view_url),
                                                 .body = view(posted.body)});
    if (!message) return std::nullopt;
    return page_message_event(std::move(*message), posted.from_orb);
  };
}

SchemeServe plugin_scheme() {
  return [](const std::optional<std::filesystem::path>& root,
            const std::optional<std::string>& url) -> std::expected<SchemeReply, int> {
    std::optional<std::string_view> text;
    if (url) text = *url;
    return serve_plugin_url(text, root);
  };
}

std::string data_store_identifier(std::string_view device_id) {
  std::string text(kStoreNamespace);
  text.append(device_id);
  auto digest = base::sha256::digest(text);
  if (!digest) return {};
  std::uint8_t* b = digest->data();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b[i]);
    uuid += pair;
  }
  return uuid;
}

unsigned os_major_version() {
  const auto version = platform::session_info::product_version();
  if (!version) return kDefaultOsMajorVersion;
  const std::string_view text = *version;
  unsigned major = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
  if (ec != std::errc{} || end == text.data()) return kDefaultOsMajorVersion;
  return major;
}

std::expected<std::shared_ptr<wv::WebStore>, std::string> open_web_data_store(
    platform::shell_toolkit::Toolkit& toolkit, std::string_view device_id,
    unsigned os_major_version) {
  wv::StoreSpec spec;
  if (os_major_version > 13) {
    if (std::string identifier = data_store_identifier(device_id); !identifier.empty()) {
      spec.identifier = std::move(identifier);
    }
  }
  auto store = toolkit.open_web_store(spec);
  if (!store) return std::unexpected(std::string("webview_runtime_unavailable"));
  return store;
}

std::expected<WebViewHandle, std::string> create_web_view(wv::WebStore& store, WebViewSpec spec) {
  const ClassRecord* handler_class =
      register_context_class("VaxoScriptMessageHandler", kContextVariable,
                             {{"userContentController:didReceiveScriptMessage:", "v@:@@"}});
  const ClassRecord* scheme_class = register_context_class(
      "VaxoPluginSchemeHandler", kContextVariable,
      {{"webView:startURLSchemeTask:", "v@:@@"}, {"webView:stopURLSchemeTask:", "v@:@@"}});
  const ClassRecord* view_class = register_class("VaxoLockedWKWebView", "WKWebView", "",
                                                 {{"willOpenMenu:withEvent:", "v@:@@"},
                                                  {"magnifyWithEvent:", "v@:@"},
                                                  {"smartMagnifyWithEvent:", "v@:@"}});
  const ClassRecord* navigation_class = register_context_class(
      "VaxoWKNavigationDelegate", kContextVariable,
      {{"webView:decidePolicyForNavigationAction:decisionHandler:", "v@:@@@?"},
       {"webView:decidePolicyForNavigationResponse:decisionHandler:", "v@:@@@?"},
       {"webView:didFailNavigation:withError:", "v@:@@@"},
       {"webView:didFailProvisionalNavigation:withError:", "v@:@@@"},
       {"webView:didFinishNavigation:", "v@:@@"},
       {"webViewWebContentProcessDidTerminate:", "v@:@"}});
  const ClassRecord* ui_class = register_class(
      "VaxoWKUIDelegate", "NSObject", "",
      {{"webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:", "@@:@@@@"},
       {"webView:requestMediaCapturePermissionForOrigin:initiatedByFrame:type:decisionHandler:",
        "v@:@@@q@?"},
       {"webView:runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:",
        "v@:@@@@?"}});
  if (!handler_class) return std::unexpected(std::string("webview_bridge_failed"));
  if (!scheme_class) return std::unexpected(std::string("webview_settings_failed"));
  if (!view_class) return std::unexpected(std::string("webview_controller_failed"));
  if (!navigation_class) return std::unexpected(std::string("webview_navigation_guard_failed"));
  if (!ui_class) return std::unexpected(std::string("webview_popup_guard_failed"));

  WebViewHandle handle;
  handle.page_url = std::make_shared<PageUrl>(spec.page_url);
  handle.plugins_root = std::make_shared<PluginsRootSlot>();
  handle.page_context = std::make_unique<PageContext>(
      PageContext{.sender = spec.sender,
                  .page_url = handle.page_url,
                  .from_orb = spec.transparent,
                  .view = nullptr,
                  .intake = spec.intake ? std::move(spec.intake) : page_intake()});
  handle.scheme_context = std::make_unique<SchemeContext>();
  handle.scheme_context->plugins_root = handle.plugins_root;
  handle.scheme_context->serve = spec.serve ? std::move(spec.serve) : plugin_scheme();

  handle.handler = std::make_unique<ScriptMessageHandler>();
  handle.handler->instance.cls = handler_class;
  set_context(handle.handler->instance, handle.page_context.get());
  handle.schemes = std::make_unique<SchemeHandler>();
  handle.schemes->instance.cls = scheme_class;
  set_context(handle.schemes->instance, handle.scheme_context.get());
  handle.navigation = std::make_unique<NavigationDelegate>();
  handle.navigation->instance.cls = navigation_class;
  set_context(handle.navigation->instance, handle.page_context.get());
  handle.ui = std::make_unique<UiDelegate>();
  handle.ui->instance.cls = ui_class;
  handle.ui->toolkit = spec.toolkit;

  handle.web_view = store.create_view(
      {.host = spec.host,
       .frame = spec.frame,
       .transparent = spec.transparent,
       .background = spec.transparent ? platform::shell_windows::Colour{0, 0, 0, 0}
                                      : platform::shell_windows::Colour{25, 24, 23, 255},
       .user_script = std::string(bridge_shim()),
       .handler_name = std::string(kHandlerName),
       .scheme = std::string(kPluginScheme),
       .handler = handle.handler.get(),
       .navigation = handle.navigation.get(),
       .ui = handle.ui.get(),
       .schemes = handle.schemes.get()});
  if (!handle.web_view) return std::unexpected(std::string("webview_controller_failed"));
  handle.web_view->reset_zoom();
  handle.page_context->view = handle.web_view.get();
  handle.navigation->view = handle.web_view.get();
  return handle;
}

std::optional<std::string> load_page(WebViewHandle& handle) {
  if (!handle.web_view || !handle.page_url) return "webview_navigation_failed";
  const base::url::Url page = read_page_url(*handle.page_url);
  if (!handle.web_view->load(page.href())) return "webview_navigation_failed";
  return std::nullopt;
}

void deliver_to_page(WebViewHandle& handle, const nlohmann::json& value) {
  if (!handle.web_view || !handle.page_url) return;
  const auto shown = handle.web_view->url();
  if (!shown || !same_page_url(read_page_url(*handle.page_url), *shown)) return;
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a text that is not UTF-8 cannot travel as JSON
  }
  (void)handle.web_view->call_function(std::string(kDeliverScript), "rawJson", std::move(text));
}

void teardown_web_view(WebViewHandle handle) {
  if (handle.web_view) {
    handle.web_view->stop_loading();
    handle.web_view->detach();
  }
  clear_contexts(handle);
  handle.page_context.reset();
  handle.scheme_context.reset();
  handle.web_view.reset();
}

void clear_contexts(WebViewHandle& handle) {
  // Callbacks that still reach an object find no context.
  if (handle.navigation) set_context(handle.navigation->instance, nullptr);
  if (handle.handler) set_context(handle.handler->instance, nullptr);
  if (handle.schemes) set_context(handle.schemes->instance, nullptr);
}

std::string_view bridge_shim() {
  return kBridgeShimText;
}

}  // namespace kesu::desktop_shell::web
