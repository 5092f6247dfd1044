// The user's plugin choices, "plugins-choice.json" in the plugins folder: the chosen companion
// and theme, the built-in theme base, voice and window switches, the enabled connector plugins
// and the bookkeeping of the official companions. The device agent reads the same file for its
// `connectors` member alone.
//
//   Choice choice = load_choice(plugins_dir);          // the defaults when the file is unusable
//   choice.connectors.push_back("my.tools");
//   if (auto saved = save_choice(plugins_dir, choice); !saved) return saved.error();
//
// Reading refuses unknown and repeated members; a file that is missing, 4,097 bytes or longer,
// or undecodable reads as the defaults, silently. Ids are taken as they stand: every use checks
// what it needs. The text written is the pretty layout: the three ids always (null when none),
// `voice` and `step_aside` always, the lists only when not empty, the other switches only when set.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

inline constexpr std::string_view kChoiceFile = "plugins-choice.json";

struct Choice {
  std::optional<std::string> companion;      // none: the built-in companion page
  std::optional<std::string> theme;          // none: a built-in theme
  std::optional<std::string> builtin_theme;  // none: "classic"
  bool voice = true;
  bool step_aside = true;
  std::vector<std::string> connectors;  // in the order they were switched on
  bool start_page = false;
  bool default_companion_uninstalled = false;
  bool companion_initialized = false;
  std::vector<std::string> uninstalled_official_companions;

  bool operator==(const Choice&) const = default;

  static constexpr std::size_t kMaxFileBytes = 4096;
};

constexpr auto json_record(json::For<Choice>) {
  using T = Choice;
  constexpr unsigned d = json::defaulted;
  constexpr unsigned as_null = json::defaulted | json::write_null;
  constexpr unsigned when_set = json::defaulted | json::omit_default;
  return json::record<T>(
      "Choice", json::field("companion", &T::companion, as_null),
      json::field("theme", &T::theme, as_null),
      json::field("builtin_theme", &T::builtin_theme, as_null), json::field("voice", &T::voice, d),
      json::field("step_aside", &T::step_aside, d),
      json::field("connectors", &T::connectors, when_set),
      json::field("start_page", &T::start_page, when_set),
      json::field("default_companion_uninstalled", &T::default_companion_uninstalled, when_set),
      json::field("companion_initialized", &T::companion_initialized, when_set),
      json::field("uninstalled_official_companions", &T::uninstalled_official_companions,
                  when_set));
}

[[nodiscard]] std::expected<Choice, json::Error> decode_choice(std::string_view bytes);
// The file's whole text, no final line feed.
[[nodiscard]] std::expected<std::string, json::WriteError> encode_choice(const Choice& choice);

// The choice in `plugins_dir` (a link at the file is followed), or the defaults.
[[nodiscard]] Choice load_choice(const std::filesystem::path& plugins_dir);

// Replaces the file through the atomic writer (base/atomic_file.h: an unnamed file, mode 0666
// less the umask, flushed, named and at once renamed over the file), so the agent reads the old
// choice or the new one and a crash leaves no other file. Any failure, and a text
// longer than 4,096 bytes (which no later read would take), gives "plugin_choice_failed" and
// leaves the old file as it was. The plugins folder must exist.
[[nodiscard]] std::expected<void, std::string> save_choice(const std::filesystem::path& plugins_dir,
                                                           const Choice& choice);

}  // namespace kesu::desktop_shell
