#include "platform/linux/gtk/webkit_view.h"

#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "platform/linux/folders.h"

namespace kesu::platform::gtk {
namespace {

namespace fs = std::filesystem;
namespace wv = web_view;

fs::path frameworks_dir() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)))
             .parent_path()
             .parent_path() /
         "Frameworks";
}

GQuark scheme_error_quark() {
  static const GQuark quark = g_quark_from_static_string("kesu-scheme-error");
  return quark;
}

// Cancelled, or interrupted by a policy decision: one code, as the caller counts them.
int failure_code(const GError* error) {
  if (!error) return -1;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return wv::kCancelledCode;
  }
  return error->code > 0 ? -error->code : -1;
}

class WebKitStore;

class WebKitView final : public wv::WebView {
 public:
  WebKitView(std::shared_ptr<WebKitStore> store, const wv::ViewSpec& spec, WebKitWebView* view);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  bool load(const std::string& url) override {
    if (url.empty() || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
    webkit_web_view_load_uri(view_, url.c_str());
    return true;
  }
  std::optional<std::string> url() override { return committed_; }
  bool call_function(const std::string& body, const std::string& argument_name,
                     std::string argument) override {
    // The text becomes the string value's bytes as it is (with the terminating NUL the string
    // keeps): no copy of a delivery that may be megabytes. GLib checks it (UTF-8, no NUL inside)
    // when the value is read, as g_variant_new_string would have.
    auto* text = new std::string(std::move(argument));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->c_str(), text->size() + 1, [](gpointer data) { delete static_cast<std::string*>(data); },
        text);
    GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
    g_bytes_unref(bytes);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, argument_name.c_str(), value);
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&dict), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    return true;
  }
  void stop_loading() override { webkit_web_view_stop_loading(view_); }
  void reset_zoom() override { webkit_web_view_set_zoom_level(view_, 1.0); }
  void set_visible(bool visible) override {
    if (visible) {
      gtk_widget_show(GTK_WIDGET(view_));
    } else {
      gtk_widget_hide(GTK_WIDGET(view_));
    }
  }
  bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(view_)); }
  void set_under_page_colour(const shell_windows::Colour& c) override {
    const GdkRGBA colour{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
  }
  void detach() override {
    spec_.handler = nullptr;
    spec_.navigation = nullptr;
    spec_.ui = nullptr;
    spec_.schemes = nullptr;
  }

  void serve(WebKitURISchemeRequest* request);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                 gpointer data);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer data);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;
  }
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);

  std::shared_ptr<WebKitStore> store_;
  wv::ViewSpec spec_;
  WebKitWebView* view_;
  std::optional<std::string> committed_;
  bool provisional_ = false;
  bool failed_ = false;
};

class WebKitStore final : public wv::WebStore, public std::enable_shared_from_this<WebKitStore> {
 public:
  explicit WebKitStore(WebKitWebContext* context) : context_(context) {
    g_signal_connect(context_, "initialize-web-extensions",
                     G_CALLBACK(&WebKitStore::on_initialize_extensions), this);
  }
  ~WebKitStore() override {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }

  std::unique_ptr<wv::WebView> create_view(const wv::ViewSpec& spec) override {
    if (!spec.scheme.empty() && !schemes_registered_) {
      webkit_web_context_register_uri_scheme(context_, spec.scheme.c_str(),
                                             &WebKitStore::on_scheme_request, this, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(
          webkit_web_context_get_security_manager(context_), spec.scheme.c_str());
      schemes_registered_ = true;
    }
    if (handler_name_.empty()) handler_name_ = spec.handler_name;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(spec.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                "user-content-manager", content, "settings",
                                                settings, "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
    if (!widget) return nullptr;
    auto view = std::make_unique<WebKitView>(shared_from_this(), spec, WEBKIT_WEB_VIEW(widget));
    views_[WEBKIT_WEB_VIEW(widget)] = view.get();
    return view;
  }

  void forget(WebKitWebView* view) { views_.erase(view); }

 private:
  static void on_initialize_extensions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<WebKitStore*>(data);
    const fs::path dir = frameworks_dir() / "WebExtensions";
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(self->handler_name_.c_str()));
  }
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitStore*>(data);
    auto found = self->views_.find(webkit_uri_scheme_request_get_web_view(request));
    if (found == self->views_.end()) {
      GError* error = g_error_new_literal(scheme_error_quark(), -1100, "no such file");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    found->second->serve(request);
  }

  WebKitWebContext* context_;
  std::map<WebKitWebView*, WebKitView*> views_;
  std::string handler_name_;
  bool schemes_registered_ = false;
};

class SchemeTask final : public wv::SchemeTask {
 public:
  explicit SchemeTask(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeTask() override { g_object_unref(request_); }
  SchemeTask(const SchemeTask&) = delete;
  SchemeTask& operator=(const SchemeTask&) = delete;

  std::uint64_t identity() const override { return reinterpret_cast<std::uintptr_t>(request_); }
  std::optional<std::string> url() const override {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request_);
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string body) override {
    if (answered_) return;
    answered_ = true;
    const gsize size = body.size();
    auto* bytes_copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_copy->data(), bytes_copy->size(),
        [](gpointer data) { delete static_cast<std::string*>(data); }, bytes_copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
      soup_message_headers_append(fields, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, fields);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
  }
  void fail(int code) override {
    if (answered_) return;
    answered_ = true;
    GError* error = g_error_new_literal(scheme_error_quark(), code, "refused");
    webkit_uri_scheme_request_finish_error(request_, error);
    g_error_free(error);
  }

 private:
  WebKitURISchemeRequest* request_;
  bool answered_ = false;
};

WebKitView::WebKitView(std::shared_ptr<WebKitStore> store, const wv::ViewSpec& spec,
                       WebKitWebView* view)
    : store_(std::move(store)), spec_(spec), view_(view) {
  g_object_ref_sink(view_);
  GdkRGBA background{spec.background.red / 255.0, spec.background.green / 255.0,
                     spec.background.blue / 255.0,
                     spec.transparent ? 0.0 : spec.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::on_load_failed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&WebKitView::on_uri_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitView::on_terminated), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&WebKitView::on_permission), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebKitView::on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebKitView::on_script_dialog), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebKitView::on_context_menu), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&WebKitView::on_user_message), this);
  if (GtkWidget* host = window_widget(spec.host)) {
    gtk_container_add(GTK_CONTAINER(host), GTK_WIDGET(view_));
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(spec.frame.width),
                                static_cast<int>(spec.frame.height));
  }
  gtk_widget_show(GTK_WIDGET(view_));
}

WebKitView::~WebKitView() {
  store_->forget(view_);
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_web_view_stop_loading(view_);
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
  }
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
}

void WebKitView::serve(WebKitURISchemeRequest* request) {
  auto task = std::make_shared<SchemeTask>(request);
  if (!spec_.schemes) {
    task->fail(-1100);
    return;
  }
  spec_.schemes->start_scheme_task(task);
}

gboolean WebKitView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  wv::NavigationDelegate* delegate = self->spec_.navigation;
  if (!delegate) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  wv::Policy policy = wv::Policy::cancel;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    wv::NavigationResponse asked{
        .can_show_mime_type =
            webkit_response_policy_decision_is_mime_type_supported(response_decision) != FALSE,
        .main_frame =
            webkit_response_policy_decision_is_main_frame_main_resource(response_decision) != FALSE,
        .content_disposition = std::nullopt};
    if (SoupMessageHeaders* headers =
            response ? webkit_uri_response_get_http_headers(response) : nullptr) {
      if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition")) {
        asked.content_disposition = value;
      }
    }
    policy = response ? delegate->decide_navigation_response(asked) : wv::Policy::cancel;
  } else {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    wv::NavigationAction asked{
        .has_target_frame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
        .main_frame = std::nullopt,
        .url = uri ? std::optional<std::string>(uri) : std::nullopt};
    policy = delegate->decide_navigation_action(asked);
  }
  if (policy == wv::Policy::allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void WebKitView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->provisional_ = true;
      self->failed_ = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->provisional_ = false;
      if (const char* uri = webkit_web_view_get_uri(view)) self->committed_ = uri;
      break;
    case WEBKIT_LOAD_FINISHED:
      self->provisional_ = false;
      // A failed load also ends here; it was reported as a failure.
      if (self->failed_) {
        self->reset_zoom();
      } else if (self->spec_.navigation) {
        self->spec_.navigation->on_navigation_finished();
      } else {
        self->reset_zoom();
      }
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

gboolean WebKitView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                    gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  self->failed_ = true;
  self->provisional_ = false;
  if (self->spec_.navigation) self->spec_.navigation->on_navigation_failed(failure_code(error));
  return TRUE;  // no error page: the shell decides what a failed page shows
}

void WebKitView::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  // Outside a provisional load the URI moves only by same-document navigations.
  if (self->provisional_ || !self->committed_) return;
  if (const char* uri = webkit_web_view_get_uri(self->view_)) self->committed_ = uri;
}

void WebKitView::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  if (self->spec_.navigation) self->spec_.navigation->on_content_process_terminated();
}

gboolean WebKitView::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                   gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  if (self->spec_.ui && self->spec_.ui->allow_permission_request()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

GtkWidget* WebKitView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  if (self->spec_.ui) (void)self->spec_.ui->allow_popup();
  return nullptr;  // no second web view, whatever was asked
}

gboolean WebKitView::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    const char* message = webkit_script_dialog_get_message(dialog);
    const bool yes =
        self->spec_.ui && self->spec_.ui->run_confirm_panel(message ? message : std::string());
    webkit_script_dialog_confirm_set_confirmed(dialog, yes ? TRUE : FALSE);
  }
  return TRUE;  // other dialogs show nothing
}

gboolean WebKitView::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (!name || self->spec_.handler_name != name) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!self->spec_.handler || !parameters ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bmsms)"))) {
    return TRUE;
  }
  gboolean main_frame = FALSE;
  const char* frame_uri = nullptr;
  const char* body = nullptr;
  g_variant_get(parameters, "(bm&sm&s)", &main_frame, &frame_uri, &body);
  wv::ScriptMessage posted{
      .main_frame = main_frame != FALSE,
      .frame_url = frame_uri ? std::optional<std::string>(frame_uri) : std::nullopt,
      .body = body ? std::optional<std::string>(body) : std::nullopt};
  self->spec_.handler->on_script_message(std::move(posted));
  return TRUE;
}

}  // namespace

std::shared_ptr<wv::WebStore> open_webkit_store(const wv::StoreSpec& spec) {
  WebKitWebsiteDataManager* manager = nullptr;
  if (auto support = folders::app_support()) {
    const fs::path base = *support / "WebKit" / spec.identifier.value_or("default");
    const fs::path cache = base / "Cache";
    manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  if (!manager) return nullptr;
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (!context) return nullptr;
  return std::make_shared<WebKitStore>(context);
}

}  // namespace kesu::platform::gtk
