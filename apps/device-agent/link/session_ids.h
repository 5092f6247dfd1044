// The per-run identifiers of the agent's session: a session id and a client clock id, made once
// per run (in that order) and carried by every Hello of the run.
//
//   auto session_id = new_random_id();   // 32 lower-case hexadecimal digits
//   if (!session_id) return session_id.error();   // "entropy_unavailable"
#pragma once

#include <expected>
#include <string>

namespace kesu::device_agent::link {

// 16 bytes from the system's entropy source (one getentropy call) as 32 lower-case hexadecimal
// digits, first byte first; "entropy_unavailable" when the source fails.
[[nodiscard]] std::expected<std::string, std::string> new_random_id();

}  // namespace kesu::device_agent::link
