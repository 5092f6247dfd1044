#include "platform/sim/web_view.h"

#include <algorithm>

namespace kesu::platform::sim {
namespace {

using web_view::Policy;

class SimSchemeTask final : public web_view::SchemeTask {
 public:
  SimSchemeTask(std::uint64_t identity, std::optional<std::string> url)
      : identity_(identity), url_(std::move(url)) {}
  std::uint64_t identity() const override { return identity_; }
  std::optional<std::string> url() const override { return url_; }
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string body) override {
    if (answer_->answers++ > 0) return;
    answer_->status = status;
    answer_->headers = headers;
    answer_->body = std::move(body);
  }
  void fail(int code) override {
    if (answer_->answers++ > 0) return;
    answer_->error = code;
  }
  std::shared_ptr<SchemeAnswer> answer() const { return answer_; }

 private:
  std::uint64_t identity_;
  std::optional<std::string> url_;
  std::shared_ptr<SchemeAnswer> answer_ = std::make_shared<SchemeAnswer>();
};

}  // namespace

WebView::WebView(web_view::ViewSpec spec, const Registry& registry)
    : spec_(std::move(spec)), registry_(registry) {
  registry->push_back(this);
}

WebView::~WebView() {
  if (auto registry = registry_.lock()) std::erase(*registry, this);
}

bool WebView::load(const std::string& url) {
  if (url.empty()) return false;
  loads_.push_back(url);
  return true;
}

bool WebView::call_function(const std::string& body, const std::string& argument_name,
                            std::string argument) {
  deliveries_.push_back({body, argument_name, std::move(argument)});
  if (on_call_) on_call_(deliveries_.back());
  return true;
}

void WebView::detach() {
  detached_ = true;
  spec_.handler = nullptr;
  spec_.navigation = nullptr;
  spec_.ui = nullptr;
  spec_.schemes = nullptr;
}

NavigationOutcome WebView::navigate(const Navigation& navigation) {
  auto* delegate = spec_.navigation;
  const auto cancelled = [&] {
    if (spec_.navigation) spec_.navigation->on_navigation_failed(web_view::kCancelledCode);
    return NavigationOutcome::cancelled;
  };
  // Without a delegate a system web view follows every navigation.
  if (delegate &&
      delegate->decide_navigation_action({.has_target_frame = navigation.has_target_frame,
                                          .main_frame = navigation.main_frame,
                                          .url = navigation.url}) != Policy::allow) {
    return cancelled();
  }
  if (spec_.navigation &&
      spec_.navigation->decide_navigation_response(
          {.can_show_mime_type = navigation.can_show_mime_type,
           .main_frame = navigation.response_main_frame,
           .content_disposition = navigation.content_disposition}) != Policy::allow) {
    return cancelled();
  }
  // Only a top-frame document moves the view's URL.
  if (navigation.response_main_frame) url_ = navigation.url;
  if (navigation.fail_code) {
    if (spec_.navigation) spec_.navigation->on_navigation_failed(*navigation.fail_code);
    return NavigationOutcome::failed;
  }
  if (spec_.navigation) spec_.navigation->on_navigation_finished();
  return NavigationOutcome::finished;
}

bool WebView::navigate_same_document(const std::string& url) {
  if (spec_.navigation &&
      spec_.navigation->decide_navigation_action(
          {.has_target_frame = true, .main_frame = true, .url = url}) != Policy::allow) {
    return false;
  }
  url_ = url;
  return true;
}

void WebView::crash() {
  if (spec_.navigation) spec_.navigation->on_content_process_terminated();
}

void WebView::post(const web_view::ScriptMessage& message) {
  if (spec_.handler) spec_.handler->on_script_message(message);
}

bool WebView::confirm(const std::string& message) {
  return spec_.ui && spec_.ui->run_confirm_panel(message);
}

bool WebView::popup() {
  return !spec_.ui || spec_.ui->allow_popup();
}

bool WebView::permission_request() {
  return !spec_.ui || spec_.ui->allow_permission_request();
}

std::shared_ptr<SchemeAnswer> WebView::start_scheme(std::uint64_t identity,
                                                    std::optional<std::string> url) {
  auto task = std::make_shared<SimSchemeTask>(identity, std::move(url));
  if (spec_.schemes) spec_.schemes->start_scheme_task(task);
  return task->answer();
}

void WebView::stop_scheme(std::uint64_t identity) {
  if (spec_.schemes) spec_.schemes->stop_scheme_task(identity);
}

std::unique_ptr<web_view::WebView> WebStore::create_view(const web_view::ViewSpec& spec) {
  if (refuse_) return nullptr;
  return std::make_unique<WebView>(spec, live_);
}

std::vector<WebView*> WebStore::views() const {
  return *live_;
}

}  // namespace kesu::platform::sim
