// The loopback end of the browser sign-in: a tiny HTTP/1.1 responder on the listening socket
// bound to 127.0.0.1 at the redirect's port, which waits for the provider to send the browser
// back to "/vaxo-login/" and hands the authorization code (or the provider's refusal) to the
// sign-in. One GET per connection, no keep-alive; the browser gets a short plain-text page.
//
//   auto code = wait_for_redirect(listener.get(), profile.issuer, state.view(), *cancelled);
//   if (!code) return std::unexpected(code.error());   // "cancelled", "timeout", "idp_error"...
//
// Only loopback peers are served (others are closed unanswered). A connection whose whole head
// does not arrive within 3 s of its acceptance, runs past 16384 bytes or ends early is closed
// unanswered, and the next connection is taken. A
// request line that is not "GET TARGET HTTP/1.1", or a target that fails its checks, gets
// "400 Bad Request" with "登录回调未通过校验。" and the wait goes on; the provider's refusal
// ends it with a 400 page whose text is the failure's user text, the code with "200 OK" and
// "登录结果已收到，可以关闭此页面并返回Tavren。". The cancellation flag is looked at every 25 ms
// while no connection waits.
//
// Failures (stage "callback"): "cancelled" (cancelled), "timeout" (failed, after 900 s),
// "idp_error" (unauthorized), "nonblocking:" / "accept:" + the system's text (refused); and for
// one connection only, while waiting goes on: "bad_target", "state_mismatch",
// "issuer_mismatch", "missing_code", "malformed_error" (refused).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include "base/secret.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

inline constexpr std::chrono::seconds kRedirectWaitLimit{900};
// The time a connection has to send its whole request head.
inline constexpr std::chrono::seconds kRedirectHeadTime{3};
// The longest request head and authorization code taken.
inline constexpr std::size_t kRedirectHeadLimit = 16384;
inline constexpr std::size_t kAuthorizationCodeLimit = 8192;

// Waits on the listening socket; the caller closes it afterwards. `limit` is the whole wait.
[[nodiscard]] std::expected<base::SecretString, FlowError> wait_for_redirect(
    int listener, std::string_view issuer, std::string_view state,
    const std::atomic<bool>& cancelled,
    std::chrono::steady_clock::duration limit = kRedirectWaitLimit);

// The checks of one request target: "/vaxo-login/?" and a query of exactly one matching
// `state`, at most one `iss` equal to the issuer text, and either one non-blank `code` of at most
// 8192 bytes or one non-blank `error` ("access_denied": cancelled).
[[nodiscard]] std::expected<base::SecretString, FlowError> parse_redirect_target(
    std::string_view target, std::string_view issuer, std::string_view state);

}  // namespace kesu::launcher
