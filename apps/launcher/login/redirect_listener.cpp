#include "launcher/login/redirect_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/url/form.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
using Kind = FlowError::Kind;

constexpr std::string_view kSuccessPage = "登录结果已收到，可以关闭此页面并返回Tavren。";
constexpr std::string_view kRejectedPage = "登录回调未通过校验。";
constexpr std::string_view kPrefix = "/vaxo-login/?";

FlowError callback_error(std::string code, Kind kind = Kind::refused) {
  return FlowError{std::move(code), "callback", kind, false};
}

bool is_blank(std::string_view text) {
  return base::text::trim(text).empty();
}

void send_answer(int connection, bool ok, std::string_view body) {
  std::string answer = ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  answer +=
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to tell it
    sent += static_cast<std::size_t>(n);
  }
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// The request head, up to and with its blank line; none when it has not arrived by the
// deadline, the peer closes first or sends more than the limit without one. One deadline for
// the whole head, not one per read: a peer that trickles a byte now and then must not hold the
// listener (no other connection is taken meanwhile). Read a byte at a time so that nothing
// after the head is taken.
std::optional<base::SecretString> read_head(int connection,
                                            std::chrono::steady_clock::time_point deadline) {
  base::SecretBytes head;
  head.reserve(512);
  while (head.size() < kRedirectHeadLimit) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{connection, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(connection, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    head.push_back(byte);
    const std::string_view text = head.view();
    if (text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n") {
      return base::SecretString::from(text);
    }
  }
  return std::nullopt;
}

// The request target of a "GET TARGET HTTP/1.1" line (parts split at single spaces).
std::optional<std::string_view> get_target(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    parts.push_back(
        line.substr(start, space == std::string_view::npos ? line.npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1") return std::nullopt;
  return parts[1];
}

}  // namespace

std::expected<base::SecretString, FlowError> parse_redirect_target(std::string_view target,
                                                                   std::string_view issuer,
                                                                   std::string_view state) {
  if (target.size() < kPrefix.size() || target.size() > kRedirectHeadLimit ||
      !target.starts_with(kPrefix) || target.find('#') != std::string_view::npos) {
    return std::unexpected(callback_error("bad_target"));
  }
  std::vector<base::SecretString> states, codes, errors, issuers;
  std::vector<base::url::FormPair> pairs = base::url::parse_form(target.substr(kPrefix.size()));
  for (auto& [name, value] : pairs) {
    if (name == "state") states.push_back(base::SecretString::from(value));
    if (name == "code") codes.push_back(base::SecretString::from(value));
    if (name == "error") errors.push_back(base::SecretString::from(value));
    if (name == "iss") issuers.push_back(base::SecretString::from(value));
    // The code is a credential: no copy outlives the check.
    base::secure_wipe(name.data(), name.capacity());
    base::secure_wipe(value.data(), value.capacity());
  }

  const auto as_bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (states.size() != 1 ||
      !base::constant_time_equal(as_bytes(states[0].view()), as_bytes(state))) {
    return std::unexpected(callback_error("state_mismatch"));
  }
  if (issuers.size() > 1 || (issuers.size() == 1 && issuers[0].view() != issuer)) {
    return std::unexpected(callback_error("issuer_mismatch"));
  }
  if (errors.empty()) {
    if (codes.size() != 1 || is_blank(codes[0].view()) ||
        codes[0].size() > kAuthorizationCodeLimit) {
      return std::unexpected(callback_error("missing_code"));
    }
    return std::move(codes[0]);
  }
  if (errors.size() == 1 && codes.empty() && !is_blank(errors[0].view())) {
    if (errors[0].view() == "access_denied") {
      return std::unexpected(callback_error("cancelled", Kind::cancelled));
    }
    return std::unexpected(callback_error("idp_error", Kind::unauthorized));
  }
  return std::unexpected(callback_error("malformed_error"));
}

std::expected<base::SecretString, FlowError> wait_for_redirect(
    int listener, std::string_view issuer, std::string_view state,
    const std::atomic<bool>& cancelled, std::chrono::steady_clock::duration limit) {
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(callback_error("nonblocking:" + base::os_error_text(errno)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (cancelled.load()) return std::unexpected(callback_error("cancelled", Kind::cancelled));
    if (std::chrono::steady_clock::now() - start >= limit) {
      return std::unexpected(callback_error("timeout", Kind::failed));
    }
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    base::UniqueFd connection(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (!connection.ok()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(25ms);
        continue;
      }
      // Interrupted, or a connection that went away before it was taken: wait on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(callback_error("accept:" + base::os_error_text(errno)));
    }
    if (!is_loopback(peer)) continue;

    const auto deadline = std::chrono::steady_clock::now() + kRedirectHeadTime;
    const timeval three_seconds{3, 0};
    if (::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &three_seconds,
                     sizeof three_seconds) != 0) {
      continue;
    }
    const auto head = read_head(connection.get(), deadline);
    if (!head) continue;

    std::string_view line = head->view().substr(0, head->view().find("\r\n"));
    base::SecretString repaired;
    if (!base::text::is_valid_utf8(line)) {
      std::string text = base::text::decode_utf8_lossy(line);
      repaired = base::SecretString::from(text);
      base::secure_wipe(text.data(), text.capacity());
      line = repaired.view();
    }
    const auto target = get_target(line);
    if (!target) {
      send_answer(connection.get(), false, kRejectedPage);
      continue;
    }
    auto code = parse_redirect_target(*target, issuer, state);
    if (code) {
      send_answer(connection.get(), true, kSuccessPage);
      return code;
    }
    const Kind kind = code.error().kind;
    if (kind == Kind::cancelled || kind == Kind::unauthorized) {
      send_answer(connection.get(), false, login_outcome_text(code.error()).message);
      return code;
    }
    send_answer(connection.get(), false, kRejectedPage);
  }
}

}  // namespace kesu::launcher
