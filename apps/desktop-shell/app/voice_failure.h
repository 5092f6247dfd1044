// The record of the last voice failure: "last-voice-failure.json" beside "window-position.json"
// in the device's profile folder, {"pid","reason","schema","utc_epoch_ms"}, replaced atomically.
// Only the speech side's own failure codes are recorded; every failure to write is silent and
// leaves the previous record as it was.
//
//   record_voice_failure(state.window_position_path, "voice_busy");
#pragma once

#include <filesystem>
#include <string_view>

namespace kesu::desktop_shell {

void record_voice_failure(const std::filesystem::path& window_position_path,
                          std::string_view reason);

}  // namespace kesu::desktop_shell
