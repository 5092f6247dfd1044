#include "launcher/startup/launch_mode.h"

#include <utility>
#include <vector>

namespace kesu::launcher {

std::optional<LaunchMode> select_launch_mode(std::span<const std::string_view> arguments) {
  std::vector<std::string_view> kept;
  for (std::string_view argument : arguments) {
    if (!argument.starts_with("-psn_")) kept.push_back(argument);
  }
  if (kept.empty()) return LaunchMode::interactive;
  if (kept.size() == 2) {
    const bool login_item = (kept[0] == "--startup" && kept[1] == "--automatic") ||
                            (kept[0] == "--automatic" && kept[1] == "--startup");
    return login_item ? std::optional(LaunchMode::login_item) : std::nullopt;
  }
  if (kept.size() != 1) return std::nullopt;
  static constexpr std::pair<std::string_view, LaunchMode> kOptions[] = {
      {"--startup", LaunchMode::login_item},
      {"--register", LaunchMode::register_device},
      {"--forget-local", LaunchMode::forget_local},
      {"--check-prerequisites", LaunchMode::check_prerequisites},
      {"--update-diagnostic-check", LaunchMode::update_diagnostic_check},
      {"--check-updates", LaunchMode::check_updates},
      {"--update-worker", LaunchMode::update_worker},
      {"--repair-last-update", LaunchMode::repair_last_update},
      {"--repair-update-worker", LaunchMode::repair_update_worker},
  };
  for (const auto& [text, mode] : kOptions) {
    if (kept[0] == text) return mode;
  }
  return std::nullopt;
}

}  // namespace kesu::launcher
