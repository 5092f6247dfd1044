// The web view's stand-in (web_view.h) for tests and the headless driver: nothing is fetched or
// run; a test drives each view as a page and its engine would, and reads what the view was asked
// to do.
//
//   sim::WebStore store({.identifier = "…"});
//   auto view = store.create_view(spec);              // store.views() lists the live views
//   sim::WebView& page = *store.views().back();
//   page.navigate({.url = "https://chat.example/"});  // action, response, commit, finish
//   page.post({.main_frame = true, .frame_url = page.url(), .body = R"({"type":"ready"})"});
//   page.deliveries();                                // every call_function, in order
//   auto answer = page.start_scheme(7, "vaxo-plugins://local/p1/a.css");
//   answer->status;                                   // 200, or answer->error -1100, or nothing
//
// A navigation runs the steps a system web view runs: the action decision (cancel: the load
// fails with kCancelledCode), the response decision (cancel: the same), the commit (url() is the
// new URL), then finish or the failure code given. A same-document navigation asks the action
// decision and moves url() without a load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_view.h"

namespace kesu::platform::sim {

struct Navigation {
  std::string url{};
  bool has_target_frame = true;
  std::optional<bool> main_frame = true;
  // The response.
  bool can_show_mime_type = true;
  bool response_main_frame = true;
  std::optional<std::string> content_disposition{};
  // A failure after the commit (none: the load finishes).
  std::optional<int> fail_code{};
};

enum class NavigationOutcome { cancelled, finished, failed };

// What a scheme task was answered with; nothing yet (or never, for a stopped task).
struct SchemeAnswer {
  std::optional<int> status{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::optional<int> error{};
  int answers = 0;  // how many times the handler answered (one at most counts)
};

struct Delivery {
  std::string body{};
  std::string argument_name{};
  std::string argument{};
};

class WebView final : public web_view::WebView {
 public:
  using Registry = std::shared_ptr<std::vector<WebView*>>;
  WebView(web_view::ViewSpec spec, const Registry& registry);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // web_view::WebView
  bool load(const std::string& url) override;
  std::optional<std::string> url() override { return url_; }
  bool call_function(const std::string& body, const std::string& argument_name,
                     std::string argument) override;
  void stop_loading() override { ++stops_; }
  void reset_zoom() override { zoom_ = 1.0; }
  void set_visible(bool visible) override { visible_ = visible; }
  void set_under_page_colour(const shell_windows::Colour& colour) override {
    under_page_ = colour;
  }
  void detach() override;

  // Driving.
  NavigationOutcome navigate(const Navigation& navigation);
  // A fragment change or a history push: the action decision, then url() moves.
  bool navigate_same_document(const std::string& url);
  void crash();
  void post(const web_view::ScriptMessage& message);
  [[nodiscard]] bool confirm(const std::string& message);
  [[nodiscard]] bool popup();
  [[nodiscard]] bool permission_request();
  std::shared_ptr<SchemeAnswer> start_scheme(std::uint64_t identity,
                                             std::optional<std::string> url);
  void stop_scheme(std::uint64_t identity);
  void set_zoom(double zoom) { zoom_ = zoom; }
  // Called with each delivery as it is made (the headless driver prints them in order).
  void on_call(std::function<void(const Delivery&)> hook) { on_call_ = std::move(hook); }

  // Reading.
  [[nodiscard]] const web_view::ViewSpec& spec() const { return spec_; }
  [[nodiscard]] const std::vector<std::string>& loads() const { return loads_; }
  [[nodiscard]] const std::vector<Delivery>& deliveries() const { return deliveries_; }
  [[nodiscard]] double zoom() const { return zoom_; }
  [[nodiscard]] bool visible() const override { return visible_; }
  [[nodiscard]] int stops() const { return stops_; }
  [[nodiscard]] bool detached() const { return detached_; }
  // The colour last given by set_under_page_colour; none before.
  [[nodiscard]] std::optional<shell_windows::Colour> under_page_colour() const {
    return under_page_;
  }

 private:
  web_view::ViewSpec spec_;
  std::weak_ptr<std::vector<WebView*>> registry_;
  std::optional<std::string> url_;
  std::vector<std::string> loads_;
  std::vector<Delivery> deliveries_;
  std::function<void(const Delivery&)> on_call_;
  double zoom_ = 1.0;
  bool visible_ = true;
  int stops_ = 0;
  bool detached_ = false;
  std::optional<shell_windows::Colour> under_page_;
};

class WebStore final : public web_view::WebStore {
 public:
  explicit WebStore(web_view::StoreSpec spec) : spec_(std::move(spec)) {}
  std::unique_ptr<web_view::WebView> create_view(const web_view::ViewSpec& spec) override;

  [[nodiscard]] const web_view::StoreSpec& spec() const { return spec_; }
  // The views made so far that still live, oldest first.
  [[nodiscard]] std::vector<WebView*> views() const;
  // Whether views can be made (a failing system).
  void refuse_views(bool refuse) { refuse_ = refuse; }

 private:
  web_view::StoreSpec spec_;
  WebView::Registry live_ = std::make_shared<std::vector<WebView*>>();
  bool refuse_ = false;
};

}  // namespace kesu::platform::sim
