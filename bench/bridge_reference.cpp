// The bridge round trip's reference for `scripts/bench shell`: the least a WebKitGTK program does
// to answer a page. One window with one web view, the page's bridge script (the shell's own,
// bridge_shim.js, so the page runs the same code on both sides) at document start, and a script
// message handler "vaxo" that reads each posted text and answers with one fixed JSON text through
// webkit_web_view_call_async_javascript_function, as the shell delivers. Nothing else: no web
// extension, no policies, no data folders.
//
//   bridge_reference URL SHIM.js REPLY-JSON
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Answer {
  WebKitWebView* view;
  std::string reply;
};

constexpr char kDeliver[] = "window.__vaxoDeliver(rawJson)";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_free(jsc_value_to_string(value));  // read, as any handler reads what it was sent
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "rawJson", g_variant_new_string(answer->reply.c_str()));
  webkit_web_view_call_async_javascript_function(answer->view, kDeliver, -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: bridge_reference URL SHIM.js REPLY-JSON\n");
    return 2;
  }
  std::ifstream file(argv[2]);
  std::stringstream shim;
  shim << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "bridge_reference: cannot read %s\n", argv[2]);
    return 1;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      shim.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "vaxo");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bridge reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  Answer answer{WEBKIT_WEB_VIEW(view), argv[3]};
  g_signal_connect(content, "script-message-received::vaxo", G_CALLBACK(on_message), &answer);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
