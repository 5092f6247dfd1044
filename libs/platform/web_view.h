// The system web view the shell shows its pages in: one store (persistent website data and the
// process that runs page content, shared by every view made from it) and views inside a shell
// window. A view runs one user script at document start in its top frame, hands what pages post
// to the script message handler of one name (with the frame that posted it), asks its
// navigation delegate before it follows a link and before it shows a response, serves one URL
// scheme through a scheme handler, and calls a function of the page with one string argument.
// WebKitGTK on a display (linux/gtk/webkit_view.cpp) or the scriptable stand-in
// (sim/web_view.h); the toolkit (shell_toolkit.h) opens the store.
//
//   auto store = toolkit.open_web_store({.identifier = uuid_text});   // none: unavailable
//   auto view = store->create_view({.host = window, .frame = bounds, .user_script = shim,
//                                   .handler_name = "vaxo", .scheme = "vaxo-plugins",
//                                   .handler = &h, .navigation = &n, .ui = &u, .schemes = &s});
//   view->load("https://chat.example/");
//   view->call_function("f(rawJson);", "rawJson", R"({"type":"x"})");
//
// Every call and callback is on the main thread. The delegates must outlive the view or be
// detached first (detach()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/screens.h"
#include "platform/shell_windows.h"

namespace kesu::platform::web_view {

// A load that was cancelled, or interrupted because a policy decision cancelled it: both are
// reported with this one code.
inline constexpr int kCancelledCode = -999;

// A navigation the page or the user asked for.
struct NavigationAction {
  // False for a navigation that targets no frame (a new window).
  bool has_target_frame = true;
  // Whether it targets the top frame; none where the system does not say (WebKitGTK).
  std::optional<bool> main_frame{};
  std::optional<std::string> url{};
};

// A response about to be shown in a frame.
struct NavigationResponse {
  bool can_show_mime_type = true;
  bool main_frame = true;
  // The "Content-Disposition" header of an HTTP response; none without one.
  std::optional<std::string> content_disposition{};
};

enum class Policy { cancel = 0, allow = 1 };

// What a page posted to the handler: the frame it came from and the body when it is a string.
struct ScriptMessage {
  bool main_frame = false;
  std::optional<std::string> frame_url{};
  std::optional<std::string> body{};  // none: the page posted something other than a string
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  // By value: a posted text may be megabytes, and the handler keeps it without a copy.
  virtual void on_script_message(ScriptMessage message) = 0;
};

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  [[nodiscard]] virtual Policy decide_navigation_action(const NavigationAction& action) = 0;
  [[nodiscard]] virtual Policy decide_navigation_response(const NavigationResponse& response) = 0;
  // A load that failed before or after it committed (kCancelledCode for a cancellation).
  virtual void on_navigation_failed(int code) = 0;
  virtual void on_navigation_finished() = 0;
  virtual void on_content_process_terminated() = 0;
};

class UiDelegate {
 public:
  virtual ~UiDelegate() = default;
  // Whether the page may open a new web view (a pop-up).
  [[nodiscard]] virtual bool allow_popup() = 0;
  // Whether the page may use the microphone, the camera or another guarded device.
  [[nodiscard]] virtual bool allow_permission_request() = 0;
  // The page's confirm dialog: true for yes.
  [[nodiscard]] virtual bool run_confirm_panel(const std::string& message) = 0;
};

// One request of the view's URL scheme. Answered once, by respond or fail; an answer after the
// first does nothing.
class SchemeTask {
 public:
  virtual ~SchemeTask() = default;
  // Stable for the task's life; a later task may reuse it.
  [[nodiscard]] virtual std::uint64_t identity() const = 0;
  // The request's URL text; none when there is none.
  [[nodiscard]] virtual std::optional<std::string> url() const = 0;
  virtual void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string body) = 0;
  // An error in the URL loading system's codes (-1100: no such file, -1000: bad URL).
  virtual void fail(int code) = 0;
};

class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  virtual void start_scheme_task(const std::shared_ptr<SchemeTask>& task) = 0;
  // The page no longer wants the answer (where the system says so).
  virtual void stop_scheme_task(std::uint64_t identity) = 0;
};

struct ViewSpec {
  // The window whose content the view fills; none: a view outside any window.
  shell_windows::Window* host = nullptr;
  screens::Rect frame{};
  // A clear background where the page draws none (the orb); else `background`.
  bool transparent = false;
  shell_windows::Colour background{};
  std::string user_script{};   // run at document start in the top frame only
  std::string handler_name{};  // the script message handler's name
  std::string scheme{};        // served by `schemes`, and treated as secure
  ScriptMessageHandler* handler = nullptr;
  NavigationDelegate* navigation = nullptr;
  UiDelegate* ui = nullptr;
  SchemeHandler* schemes = nullptr;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Starts loading the URL; false when no request can be made of it.
  [[nodiscard]] virtual bool load(const std::string& url) = 0;
  // The URL of the document the view shows: set when a load commits and moved by same-document
  // navigations (fragments, history pushes), never by a load that has not committed. None
  // before the first commit.
  [[nodiscard]] virtual std::optional<std::string> url() = 0;
  // Calls `body` as the body of an async function in the top frame's page world, with one string
  // argument of that name; no result. False when the call cannot be made.
  // The argument by value: the view hands it to WebKit without a copy of its own.
  virtual bool call_function(const std::string& body, const std::string& argument_name,
                             std::string argument) = 0;
  virtual void stop_loading() = 0;
  // Page zoom (and magnification) back to 1.
  virtual void reset_zoom() = 0;
  virtual void set_visible(bool visible) = 0;
  [[nodiscard]] virtual bool visible() const = 0;
  // The colour shown where the page draws nothing (alpha 0: the window behind shows through).
  virtual void set_under_page_colour(const shell_windows::Colour& colour) { (void)colour; }
  // No callback reaches any delegate or handler afterwards.
  virtual void detach() = 0;
};

struct StoreSpec {
  // The persistent store of that identifier (a UUID text); none: the default store.
  std::optional<std::string> identifier{};
};

class WebStore {
 public:
  virtual ~WebStore() = default;
  // None when the system cannot make the view.
  [[nodiscard]] virtual std::unique_ptr<WebView> create_view(const ViewSpec& spec) = 0;
};

}  // namespace kesu::platform::web_view
