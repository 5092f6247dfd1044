// The shell's run-time classes as data: each delegate, target, window and view class the shell
// would register with the system is one record (name, superclass, the name of its context
// variable, its methods' selectors and type strings), registered once per process and looked up
// by name afterwards. An instance carries its class and one context pointer to native state
// owned elsewhere; a callback first reads the context and does nothing without one.
//
//   const ClassRecord* handler = register_context_class(
//       "VaxoScriptMessageHandler", "_vaxoCtx",
//       {{"userContentController:didReceiveScriptMessage:", "v@:@@"}});
//   ClassInstance instance{handler};
//   set_context(instance, &bridge);
//   if (auto* bridge = context_of<Bridge>(instance)) bridge->receive(...);   // else: nothing
//
// Main thread only (registration happens at start-up and on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_toolkit.h"

namespace kesu::desktop_shell {

struct MethodSpec {
  std::string selector;
  std::string type;  // the type string, "v@:@"
  bool operator==(const MethodSpec&) const = default;
};

struct ClassRecord {
  std::string name;
  std::string superclass;
  std::string context_variable;  // "" for a class without one
  std::vector<MethodSpec> methods;
};

// The class of that name, registered now with `superclass` (NSObject when empty) and the
// methods, or the class already registered under the name (its methods stay as they were).
// None for an empty name or an empty method list.
const ClassRecord* register_class(std::string_view name, std::string_view superclass,
                                  std::string_view context_variable,
                                  const std::vector<MethodSpec>& methods);
// An NSObject subclass with a pointer-sized context variable.
const ClassRecord* register_context_class(std::string_view name, std::string_view context_variable,
                                          const std::vector<MethodSpec>& methods);
// The registered class of that name, or none.
[[nodiscard]] const ClassRecord* find_class(std::string_view name);

struct ClassInstance {
  const ClassRecord* cls = nullptr;
  void* context = nullptr;
};

// Stores the pointer when the instance's class has a context variable; otherwise nothing.
void set_context(ClassInstance& instance, void* context);
// The stored pointer; none for a missing instance or class, a class without a context variable,
// or a null pointer.
template <class T>
[[nodiscard]] T* context_of(const ClassInstance* instance) {
  if (!instance || !instance->cls || instance->cls->context_variable.empty()) return nullptr;
  return static_cast<T*>(instance->context);
}

// The shell's classes with their superclasses, context variables and methods, registered at
// start-up; gives how many are now known.
std::size_t register_shell_classes();

// The modal open panel: a plugin folder (`folder`), or a picture ("png", "jpg", "jpeg", "gif",
// "webp", "bmp"); the chosen path, or none.
[[nodiscard]] std::optional<std::string> choose_path_with_open_panel(
    platform::shell_toolkit::Toolkit& toolkit, bool folder, const std::string& message);

// Texts to and from the system's strings: valid UTF-8 comes back as it is; ill-formed sequences
// become U+FFFD; none for a missing string.
[[nodiscard]] std::optional<std::string> string_from_system(const char* text, std::size_t length);

}  // namespace kesu::desktop_shell
