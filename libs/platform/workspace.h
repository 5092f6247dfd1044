// The workspace as the capture layer asks about it: which application is frontmost, with its
// process, bundle identifier and localized name.
//
//   auto& ws = kesu::platform::workspace::workspace();   // the process's backend
//   if (ws.has_class() && ws.has_shared_workspace())
//     if (auto app = ws.frontmost_application()) use(app->process_identifier);
//
// The backend is chosen once per process (display.h says how). Without a backend the class and
// the shared workspace exist but no application is frontmost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kesu::platform::workspace {

struct RunningApplication {
  std::int32_t process_identifier = 0;
  std::optional<std::string> bundle_identifier;  // none: the application has none
  std::optional<std::string> localized_name;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Whether the workspace class is there at all.
  [[nodiscard]] virtual bool has_class() = 0;
  // Whether the shared workspace object is there.
  [[nodiscard]] virtual bool has_shared_workspace() = 0;
  // None: no application is frontmost.
  [[nodiscard]] virtual std::optional<RunningApplication> frontmost_application() = 0;
};

// The process's backend.
[[nodiscard]] Workspace& workspace();

}  // namespace kesu::platform::workspace
