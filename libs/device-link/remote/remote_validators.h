// Value checks of requests that concern remote control, run after the record has been read:
// a task a paired mobile device submits, the service's request to reconnect to a paired device,
// a projection snapshot of the assistant's task (RemoteProjectionSnapshot::validate) and every
// message the peer sends inside its encrypted session (RemoteToDesktop::validate); the two
// methods are declared with their records and defined here.
//
//   if (!validate_remote_task_submit(peer_id, peer_label, content)) return refuse();
//   if (!snapshot.validate()) return;                              // the snapshot is dropped
//
// They say valid or invalid; the callers choose their reason codes. Texts that are not UTF-8
// are invalid. A snapshot's task_id, run_state, request_stage and continuation_reason hold at
// most 128 bytes without control characters, its response at most 65,536 and its error at most
// 2,048 bytes without NUL; its numbers and switches have no limits here.
#pragma once

#include <string_view>

#include "device-link/protocol/temporal.h"

namespace kesu::device_link {

// peer_id of 1 to 128 identifier characters; peer_label not blank after trimming Unicode
// White_Space, at most 64 characters (Unicode scalar values of the whole label) and without
// control characters (U+0000..U+001F, U+007F..U+009F); content at most 16,384 bytes, not blank
// after trimming and without NUL. RemoteToDesktop::validate applies the same label rules to a
// hello; a task's content it leaves to this check, whose refusal the peer gets as a receipt.
[[nodiscard]] bool validate_remote_task_submit(std::string_view peer_id,
                                               std::string_view peer_label,
                                               std::string_view content) noexcept;

// session_id of 1 to 128 of A-Z a-z 0-9 _ -, peer_id of 1 to 128 identifier characters and
// reconnect_nonce of 16 to 128 of A-Z a-z 0-9 _ -.
[[nodiscard]] bool validate_remote_reconnect_request(std::string_view session_id,
                                                     std::string_view peer_id,
                                                     std::string_view reconnect_nonce) noexcept;

}  // namespace kesu::device_link
