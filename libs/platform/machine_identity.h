// The machine's hardware identity as the system's registry tool reports it: the text that
// "ioreg -rd1 -c IOPlatformExpertDevice" prints, whose "IOPlatformUUID" line names this machine.
// The launcher parses that text itself and hashes the identifier into the fingerprint it sends
// when it registers the device; this facility only hands the text over.
//
//   auto text = kesu::platform::machine_identity::platform_expert_device();
//   if (!text) return no_fingerprint();   // the tool could not be run, or failed
//
// On Linux the text is made from /etc/machine-id (32 hexadecimal digits): the one line
//   "IOPlatformUUID" = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// with the digits grouped 8-4-4-4-12 as they stand in the file; a missing, unreadable or
// malformed file gives none, as a tool that cannot be started would. Under the stand-in
// (KESU_PLATFORM_SIM) the scenario's `ioreg_output` is the text, and a scenario without it
// gives none, so that every form a parser must meet can be played end to end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesu::platform::machine_identity {

// The registry tool's output for the platform expert device, or none when it cannot be had.
[[nodiscard]] std::optional<std::string> platform_expert_device();

// The Linux form made from a machine-id file (the path for tests; the system's is
// /etc/machine-id): the UUID line, or none when the file does not hold exactly 32 hexadecimal
// digits and an optional line feed.
[[nodiscard]] std::optional<std::string> platform_expert_device_from_machine_id(
    const std::filesystem::path& machine_id_file);

}  // namespace kesu::platform::machine_identity
