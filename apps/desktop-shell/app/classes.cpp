#include "desktop-shell/app/classes.h"

#include <deque>

#include "base/text.h"

namespace kesu::desktop_shell {
namespace {

// Records never move once registered (a deque keeps addresses).
std::deque<ClassRecord>& registry() {
  static std::deque<ClassRecord> classes;
  return classes;
}

}  // namespace

const ClassRecord* find_class(std::string_view name) {
  for (const auto& record : registry()) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

const ClassRecord* register_class(std::string_view name, std::string_view superclass,
                                  std::string_view context_variable,
                                  const std::vector<MethodSpec>& methods) {
  if (const ClassRecord* known = find_class(name)) return known;
  if (name.empty() || methods.empty()) return nullptr;
  registry().push_back({std::string(name),
                        superclass.empty() ? std::string("NSObject") : std::string(superclass),
                        std::string(context_variable), methods});
  return &registry().back();
}

const ClassRecord* register_context_class(std::string_view name, std::string_view context_variable,
                                          const std::vector<MethodSpec>& methods) {
  return register_class(name, "NSObject", context_variable, methods);
}

void set_context(ClassInstance& instance, void* context) {
  if (instance.cls && !instance.cls->context_variable.empty()) instance.context = context;
}

std::size_t register_shell_classes() {
  const MethodSpec key{"canBecomeKeyWindow", "c@:"}, main_window{"canBecomeMainWindow", "c@:"};
  register_class("VaxoOrbPanel", "NSPanel", "", {key, main_window});
  register_class("VaxoOrbHitView", "NSView", "",
                 {{"hitTest:", "@@:{CGPoint=dd}"},
                  {"drawRect:", "v@:{CGRect={CGPoint=dd}{CGSize=dd}}"},
                  {"mouseDown:", "v@:@"},
                  {"rightMouseUp:", "v@:@"}});
  register_class("VaxoChatWindow", "NSWindow", "", {key, main_window});
  register_class("VaxoChatWindowDelegate", "NSObject", "",
                 {{"windowShouldClose:", "c@:@"},
                  {"windowDidResize:", "v@:@"},
                  {"windowDidMiniaturize:", "v@:@"},
                  {"windowDidDeminiaturize:", "v@:@"},
                  {"windowDidResignKey:", "v@:@"}});
  register_class("VaxoMenuTarget", "NSObject", "",
                 {{"onStatusButtonClick:", "v@:@"}, {"onMenuCommand:", "v@:@"}});
  register_class("VaxoAppDelegate", "NSObject", "",
                 {{"applicationShouldHandleReopen:hasVisibleWindows:", "c@:@c"},
                  {"applicationWillTerminate:", "v@:@"}});
  register_class("VaxoScreenObserver", "NSObject", "", {{"screenParamsChanged:", "v@:@"}});
  return registry().size();
}

std::optional<std::string> choose_path_with_open_panel(platform::shell_toolkit::Toolkit& toolkit,
                                                       bool folder, const std::string& message) {
  static const std::vector<std::string> kPictures{"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  return toolkit.choose_path(folder, message, folder ? std::vector<std::string>{} : kPictures);
}

std::optional<std::string> string_from_system(const char* text, std::size_t length) {
  if (!text) return std::nullopt;
  return base::text::decode_utf8_lossy(std::string_view(text, length));
}

}  // namespace kesu::desktop_shell
