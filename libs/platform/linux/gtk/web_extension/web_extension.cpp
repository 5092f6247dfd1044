// The shell's web-process extension: WebKit loads it into every content process of the shell's
// web views (webkit_view.cpp). WebKit's own script message handlers cannot tell which frame
// posted, so this one defines window.webkit.messageHandlers.NAME (NAME from the view's
// initialization data) itself, in every frame of the main world, and sends each post to the
// view as the user message NAME with (main-frame flag, the frame's URI, the body when it is a
// string) — "(bmsms)". Nothing else: the view decides what to do with it.
#include <gio/gio.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

std::string& handler_name() {
  static std::string name;
  return name;
}

// One frame's post function: the frame (held) and the page it is in.
struct Binding {
  WebKitWebExtension* extension;
  guint64 page_id;
  WebKitFrame* frame;
};

void free_binding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_object_unref(binding->frame);
  delete binding;
}

void post(JSCValue* body, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(binding->extension, binding->page_id);
  if (!page) return;
  gchar* text = body && jsc_value_is_string(body) ? jsc_value_to_string(body) : nullptr;
  GVariant* parameters = g_variant_new("(bmsms)", webkit_frame_is_main_frame(binding->frame),
                                       webkit_frame_get_uri(binding->frame), text);
  g_free(text);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(handler_name().c_str(), parameters), nullptr, nullptr, nullptr);
}

// Installs the handler object under window.webkit.messageHandlers, making the two objects on
// the way where the page has none.
constexpr const char* kInstall = R"js((function (name, post) {
  var define = Object.defineProperty;
  var webkit = window.webkit;
  if (typeof webkit !== 'object' || webkit === null) {
    webkit = {};
    define(window, 'webkit', {value: webkit, configurable: false, enumerable: false, writable: false});
  }
  var handlers = webkit.messageHandlers;
  if (typeof handlers !== 'object' || handlers === null) {
    handlers = {};
    define(webkit, 'messageHandlers',
           {value: handlers, configurable: false, enumerable: false, writable: false});
  }
  define(handlers, name, {
    value: Object.freeze({postMessage: function (body) { post(body); }}),
    configurable: false, enumerable: true, writable: false
  });
}))js";

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer data) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  auto* binding = new Binding{static_cast<WebKitWebExtension*>(data), webkit_web_page_get_id(page),
                              WEBKIT_FRAME(g_object_ref(frame))};
  JSCValue* function = jsc_value_new_function(context, nullptr, G_CALLBACK(post), binding,
                                              free_binding, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* install = jsc_context_evaluate(context, kInstall, -1);
  JSCValue* name = jsc_value_new_string(context, handler_name().c_str());
  if (install && jsc_value_is_function(install)) {
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE,
                                               function, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  // A page that broke the install (a frozen window.webkit) simply has no handler.
  jsc_context_clear_exception(context);
  g_object_unref(name);
  if (install) g_object_unref(install);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* user_data) {
  if (!user_data || !g_variant_is_of_type(user_data, G_VARIANT_TYPE_STRING)) return;
  handler_name() = g_variant_get_string(user_data, nullptr);
  if (handler_name().empty()) return;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), extension);
}
