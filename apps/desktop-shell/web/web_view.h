// The shell's two web views (the orb's page and the chat page), each held to its one page URL:
// the store they share, the bridge shim, the message handler "vaxo", the plugin scheme
// "vaxo-plugins", the navigation and UI policies (policies.h), loading and delivery.
//
//   auto store = open_web_data_store(toolkit, device_id, os_major_version);
//   if (!store) return store.error();                    // "webview_runtime_unavailable"
//   auto chat = create_web_view(*store, {.transparent = false, .page_url = url,
//                                        .host = window, .frame = bounds, .sender = sender});
//   if (!chat) return chat.error();
//   if (auto failed = load_page(*chat)) return *failed;  // "webview_navigation_failed"
//   deliver_to_page(*chat, {{"type", "presentation"}});  // dropped unless the page shows
//   teardown_web_view(std::move(*chat));
//
// Main thread only, except the page URL and the plugins root, which are shared under their
// locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/url/url.h"
#include "desktop-shell/app/classes.h"
#include "desktop-shell/app/plugins_root.h"
#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/web/plugin_scheme.h"
#include "platform/shell_toolkit.h"
#include "platform/web_view.h"

namespace kesu::desktop_shell::web {

// The view's expected page: replaced (write lock) before another page is loaded.
class PageUrl {
 public:
  explicit PageUrl(base::url::Url url) : url_(std::move(url)) {}
  [[nodiscard]] base::url::Url get() const {
    std::shared_lock lock(mutex_);
    return url_;
  }
  void set(base::url::Url url) {
    std::unique_lock lock(mutex_);
    url_ = std::move(url);
  }

 private:
  mutable std::shared_mutex mutex_;
  base::url::Url url_;
};

[[nodiscard]] base::url::Url read_page_url(const PageUrl& page_url);

// True when `text` parses and names the same page as `page_url`: both serialisations equal
// byte for byte once their fragments are dropped.
[[nodiscard]] bool same_page_url(const base::url::Url& page_url, std::string_view text);

// What the message intake is given of one post: the page it arrived on and the frame it came
// from. It answers the admitted message, or none (dropped without a trace).
struct PostedMessage {
  bool from_orb = false;
  base::url::Url page_url;
  std::optional<std::string> view_url{};  // the committed URL of the view
  bool main_frame = false;
  std::optional<std::string> frame_url{};
  std::optional<std::string> body{};  // none: not a string
};
using Intake = std::function<std::optional<ui_events::PageMessage>(const PostedMessage&)>;
// The shell's intake: frame, page, body and the message rules.
[[nodiscard]] Intake page_intake();

// The plugin scheme's answer to one request URL (none: the task had no URL): a response, or an
// error code (-1100, -1000).
using SchemeReply = PluginResponse;
using SchemeServe = std::function<std::expected<SchemeReply, int>(
    const std::optional<std::filesystem::path>& root, const std::optional<std::string>& url)>;
// The shell's plugin scheme.
[[nodiscard]] SchemeServe plugin_scheme();

// The native state the message handler and the navigation delegate reach.
struct PageContext {
  UiSender sender;
  std::shared_ptr<PageUrl> page_url{};
  bool from_orb = false;
  platform::web_view::WebView* view = nullptr;  // for the committed URL and the zoom
  Intake intake{};
};

// Task identities the page no longer wants answered.
class StoppedTasks {
 public:
  void insert(std::uint64_t identity);
  // True when it was there (and is now gone).
  bool take(std::uint64_t identity);
  [[nodiscard]] bool contains(std::uint64_t identity) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::uint64_t> set_;
};

struct SchemeContext {
  std::shared_ptr<PluginsRootSlot> plugins_root{};
  StoppedTasks stopped;
  SchemeServe serve{};
};

class ScriptMessageHandler;
class NavigationDelegate;
class UiDelegate;
class SchemeHandler;

struct WebViewHandle {
  WebViewHandle();
  WebViewHandle(WebViewHandle&&) noexcept;
  WebViewHandle& operator=(WebViewHandle&&) noexcept;
  ~WebViewHandle();

  std::shared_ptr<PageUrl> page_url{};
  std::shared_ptr<PluginsRootSlot> plugins_root{};
  std::unique_ptr<platform::web_view::WebView> web_view{};
  std::unique_ptr<NavigationDelegate> navigation{};
  std::unique_ptr<UiDelegate> ui{};
  std::unique_ptr<ScriptMessageHandler> handler{};
  std::unique_ptr<SchemeHandler> schemes{};
  std::unique_ptr<PageContext> page_context{};
  std::unique_ptr<SchemeContext> scheme_context{};
};

// 8-4-4-4-12 lower-case hexadecimal of the name-based identifier of a device's store.
[[nodiscard]] std::string data_store_identifier(std::string_view device_id);

// The store both views share: the device's own persistent store on systems after 13, else the
// default store; "webview_runtime_unavailable" when there is no web view.
[[nodiscard]] std::expected<std::shared_ptr<platform::web_view::WebStore>, std::string>
open_web_data_store(platform::shell_toolkit::Toolkit& toolkit, std::string_view device_id,
                    unsigned os_major_version);

// The system's major version for the store's choice: the product version's first number, 14
// where it cannot be read.
[[nodiscard]] unsigned os_major_version();

struct WebViewSpec {
  bool transparent = false;  // the orb's page: also the from-orb flag
  base::url::Url page_url;
  platform::shell_windows::Window* host = nullptr;
  platform::screens::Rect frame{};
  UiSender sender;
  // The confirm dialog's alert.
  platform::shell_toolkit::Toolkit* toolkit = nullptr;
  // Seams for tests; unset: the shell's own.
  Intake intake{};
  SchemeServe serve{};
};

[[nodiscard]] std::expected<WebViewHandle, std::string> create_web_view(
    platform::web_view::WebStore& store, WebViewSpec spec);

// Navigates to the current page URL; "webview_navigation_failed" when no request can be made.
[[nodiscard]] std::optional<std::string> load_page(WebViewHandle& handle);

// Hands the value to the page as its compact JSON text, through window.__vaxoDeliver; dropped
// unless the view shows its page URL.
void deliver_to_page(WebViewHandle& handle, const nlohmann::json& value);

// Stops the view; callbacks that still arrive find no context and do nothing.
void teardown_web_view(WebViewHandle handle);
// Teardown's step that clears the context of the navigation delegate, the message handler and
// the scheme handler (the objects stay).
void clear_contexts(WebViewHandle& handle);

// The bridge shim's text.
[[nodiscard]] std::string_view bridge_shim();

}  // namespace kesu::desktop_shell::web
