// The bridge round trip's reference for `scripts/bench shell`: the least a WebKitGTK program does
// to answer a page. One window with one web view, the page's bridge script (the shell's own,
// bridge_shim.js, so the page runs the same code on both sides) at document start, and a script
// message handler "vaxo" that reads each posted text and answers with one fixed JSON text through
// webkit_web_view_call_async_javascript_function, as the shell delivers. Nothing else: no web
// extension, no policies, no data folders.
//
//   bridge_reference URL SHIM.js REPLY-JSON [--extension DIR] [--hop] [--context DIR]
//                    [--second URL] [--busy US]
//
// The options each take one step of the shell's own way, so that the bench can show what
// that step costs by itself:
//   --extension DIR  the posts come as the shell gets them: through the shell's web-process
//                    extension (the folder that holds libkesu_web_extension.so), which defines
//                    window.webkit.messageHandlers.vaxo itself and sends each post to the view as
//                    the user message "vaxo", in place of WebKit's script message handler.
//   --hop            each answer is made one main-loop turn later (an idle source at default
//                    priority), as the shell hands a page's message to its main-thread queue.
//   --context DIR    the view in a web context of its own with its data kept under DIR, the
//                    settings and website policies the shell gives its views, as the shell
//                    opens its store (libs/platform/linux/gtk/webkit_view.cpp).
//   --second URL     a second small window with a web view of the same context showing URL,
//                    as the shell shows its orb beside the chat page.
//   --busy US        each answer made US microseconds of work later (the shell's own part of a
//                    trip is some microseconds more than this program's).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Answer {
  WebKitWebView* view;
  std::string reply;
  bool hop = false;
  gint64 busy_us = 0;
};

constexpr char kDeliver[] = "window.__vaxoDeliver(rawJson)";

void answer_now(Answer* answer) {
  if (answer->busy_us > 0) {
    const gint64 until = g_get_monotonic_time() + answer->busy_us;
    while (g_get_monotonic_time() < until) {
    }
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "rawJson", g_variant_new_string(answer->reply.c_str()));
  webkit_web_view_call_async_javascript_function(answer->view, kDeliver, -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void answer(Answer* answer) {
  if (!answer->hop) return answer_now(answer);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        answer_now(static_cast<Answer*>(data));
        return G_SOURCE_REMOVE;
      },
      answer, nullptr);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_free(jsc_value_to_string(value));  // read, as any handler reads what it was sent
  answer(static_cast<Answer*>(data));
}

// The extension's user message: (main-frame flag, frame URI, body).
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::strcmp(webkit_user_message_get_name(message), "vaxo") != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bmsms)"))) return TRUE;
  gboolean main_frame = FALSE;
  const char* frame_uri = nullptr;
  const char* body = nullptr;
  g_variant_get(parameters, "(bm&sm&s)", &main_frame, &frame_uri, &body);
  if (body) answer(static_cast<Answer*>(data));
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* extension = nullptr;
  const char* own_context = nullptr;
  const char* second = nullptr;
  int busy_us = 0;
  bool hop = false;
  int given = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--extension") == 0 && i + 1 < argc) {
      extension = argv[++i];
    } else if (std::strcmp(argv[i], "--hop") == 0) {
      hop = true;
    } else if (std::strcmp(argv[i], "--context") == 0 && i + 1 < argc) {
      own_context = argv[++i];
    } else if (std::strcmp(argv[i], "--second") == 0 && i + 1 < argc) {
      second = argv[++i];
    } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy_us = std::atoi(argv[++i]);
    } else {
      argv[given++] = argv[i];
    }
  }
  if (given != 4) {
    std::fprintf(stderr,
                 "usage: bridge_reference URL SHIM.js REPLY-JSON [--extension DIR] [--hop]\n");
    return 2;
  }
  std::ifstream file(argv[2]);
  std::stringstream shim;
  shim << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "bridge_reference: cannot read %s\n", argv[2]);
    return 1;
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  if (own_context) {
    std::string cache = std::string(own_context) + "/Cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", own_context, "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  if (extension) {
    webkit_web_context_set_web_extensions_directory(context, extension);
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   g_variant_new_string("vaxo"));
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(shim.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!extension) webkit_user_content_manager_register_script_message_handler(content, "vaxo");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bridge reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  auto new_view = [&](WebKitUserContentManager* manager) -> GtkWidget* {
    if (!own_context) {
      return manager ? webkit_web_view_new_with_user_content_manager(manager)
                     : webkit_web_view_new_with_context(context);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    GtkWidget* made = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, "settings",
                                              settings, "website-policies", policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    return made;
  };
  GtkWidget* view = new_view(content);
  Answer answer{WEBKIT_WEB_VIEW(view), argv[3], hop, busy_us};
  if (extension) {
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &answer);
  } else {
    g_signal_connect(content, "script-message-received::vaxo", G_CALLBACK(on_message), &answer);
  }
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  if (second) {
    GtkWidget* small = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(small), 120, 120);
    gtk_window_set_decorated(GTK_WINDOW(small), FALSE);
    WebKitUserContentManager* none = own_context ? webkit_user_content_manager_new() : nullptr;
    GtkWidget* other = new_view(none);
    if (none) g_object_unref(none);
    gtk_container_add(GTK_CONTAINER(small), other);
    gtk_widget_show_all(small);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(other), second);
  }
  gtk_main();
  return 0;
}
