// The plugins folder a web view's plugin scheme serves from: one text per web view, shared by
// reference count between start-up (which writes it once the plugin store is ready) and the
// scheme handler (which reads it on its own thread), under a read-write lock.
//
//   auto slot = std::make_shared<PluginsRootSlot>();   // empty: nothing is served
//   set_plugins_root(*slot, plugins_dir);
//   if (auto root = slot->get()) serve_from(*root);
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kesu::desktop_shell {

class PluginsRootSlot {
 public:
  [[nodiscard]] std::optional<std::filesystem::path> get() const {
    std::shared_lock lock(mutex_);
    if (root_.empty()) return std::nullopt;
    return std::filesystem::path(root_);
  }

 private:
  friend void set_plugins_root(PluginsRootSlot& slot, const std::filesystem::path& path);
  mutable std::shared_mutex mutex_;
  std::string root_;
};

// Replaces the stored folder (the copy is made before the lock is taken).
inline void set_plugins_root(PluginsRootSlot& slot, const std::filesystem::path& path) {
  std::string copy = path.string();
  std::unique_lock lock(slot.mutex_);
  slot.root_.swap(copy);
}

}  // namespace kesu::desktop_shell
