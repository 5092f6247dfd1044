// The update's vocabulary and its user texts: the ten statuses, the reason-code and version
// rules, and the Chinese sentences the menu and the shell show (the version line, the status
// sentence, the sentence of a reason code).
//
//   compose_update_text("available", "0.4.32", std::nullopt,
//                       "update_end_current_task_normally_first");
//   // 当前 0.4.32；请等当前任务结束后再安装更新。更新未安装。
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::launcher {

// "busy", "ready", "failed", "started", "current", "blocked", "disabled", "checking",
// "available" and "downloading".
[[nodiscard]] bool is_known_update_status(std::string_view status) noexcept;

// 7 to 128 bytes of a-z, 0-9 and "_", beginning "update_".
[[nodiscard]] bool is_update_reason_code(std::string_view code) noexcept;

// Three "."-separated runs of ASCII digits, of 1 to 3, 1 to 3 and 1 to 5 digits ("01.002.00003"
// passes; "1.2", "1.2.3-beta" and "1000.0.0" do not).
[[nodiscard]] bool is_version_text(std::string_view text) noexcept;

struct VersionTriple {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// A version text that passes the rule, as numbers; none otherwise.
[[nodiscard]] std::optional<VersionTriple> parse_version_triple(std::string_view text) noexcept;

// "当前 " + the installed version (or "当前 版本未知"), then "，可更新到 " + the offered version
// when it passes the rule and differs from the installed one.
[[nodiscard]] std::string update_version_line(std::optional<std::string_view> installed,
                                              std::optional<std::string_view> offered);

// The status sentence shown for a notice.
[[nodiscard]] std::string compose_update_text(std::string_view status,
                                              std::optional<std::string_view> installed,
                                              std::optional<std::string_view> offered,
                                              std::optional<std::string_view> reason);

// The sentence of a reason code (an exact match of the whole code), or none.
[[nodiscard]] std::optional<std::string> update_reason_text(std::string_view code);

}  // namespace kesu::launcher
