// The web view on WebKitGTK 4.1 (web_view.h). One WebKitWebContext per store (the process pool),
// its website data under the data folder's "WebKit/<identifier>" ("WebKit/default" for the
// default store). The user script runs at document start in the top frame. Posts reach the
// view through the small web-process extension of web_extension/, which the context loads from
// the "WebExtensions" folder of the bundle's Frameworks (beside the program's folder: bin/../
// Frameworks/WebExtensions): it defines window.webkit.messageHandlers.NAME in every frame and
// sends the frame's main-frame flag and URI with each body, which WebKit's own handler cannot
// tell. The committed URL is kept here: WebKitWebView's "uri" moves before a load commits.
// Navigation decisions carry no frame, so a NavigationAction's main_frame is none; responses
// know theirs.
//
//   auto store = open_webkit_store(spec);   // none: WebKit cannot be used
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/web_view.h"

namespace kesu::platform::gtk {

[[nodiscard]] std::shared_ptr<web_view::WebStore> open_webkit_store(
    const web_view::StoreSpec& spec);

// The GTK window of a shell window made by the toolkit (gtk_toolkit.cpp); none for another.
[[nodiscard]] GtkWidget* window_widget(shell_windows::Window* window);

}  // namespace kesu::platform::gtk
