// The loopback redirect listener over real sockets: what each request gets back, which ones end
// the wait, and the waits that end by themselves.
#include "launcher/login/redirect_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "base/fd.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIssuer = "https://id.kesu.test/oidc";
constexpr std::string_view kState = "s1";

std::string outcome(const std::expected<base::SecretString, FlowError>& r) {
  if (r) return "code " + std::string(r->view());
  return r.error().code + " (" + std::string(kind_name(r.error().kind)) + ", " + r.error().stage +
         ")";
}

// A listening socket on 127.0.0.1 and an ephemeral port.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // A new connection to the listener; not ok when it cannot be made.
  [[nodiscard]] base::UniqueFd connect() const {
    base::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return c;
  }

  // Sends the bytes on a new connection (closing the write side after them unless keep_open)
  // and gives everything answered.
  [[nodiscard]] std::string exchange(std::string_view request) const {
    base::UniqueFd c = connect();
    if (!c.ok()) return "no connect";
    (void)base::write_all(c.get(), request);
    ::shutdown(c.get(), SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(c.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    return answer;
  }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

std::string page(bool ok, std::string_view body) {
  return std::string(ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n") +
         "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kRejected = page(false, "登录回调未通过校验。");

TEST(RedirectListener, RejectedRequestsAreAnsweredAndTheWaitGoesOnToTheRealRedirect) {
  Listener listener;
  std::atomic<bool> cancelled{false};
  auto waiting = std::async(std::launch::async, [&] {
    return wait_for_redirect(listener.fd(), kIssuer, kState, cancelled);
  });
  const struct {
    std::string_view request;
    std::string answer;
  } rejected[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kRejected},
      {"GET  /vaxo-login/?code=c&state=s1 HTTP/1.1\r\n\r\n", kRejected},
      {"POST /vaxo-login/?code=c&state=s1 HTTP/1.1\r\n\r\n", kRejected},
      {"GET /vaxo-login/?code=c&state=s1 HTTP/1.0\r\n\r\n", kRejected},
      {"GET /vaxo-login/?code=c&state=s2 HTTP/1.1\r\n\r\n", kRejected},
      {"GET /vaxo-login?code=c&state=s1 HTTP/1.1\r\n\r\n", kRejected},
      {"GET /vaxo-login/?code=c&state=s1\xff HTTP/1.1\r\n\r\n", kRejected},
      // A head that never ends, or one cut short: closed without an answer.
      {"GET /vaxo-login/?code=c&state=s1 HTTP/1.1\r\n", ""},
      {std::string_view("GET /\r\n\r\n", 4), ""},
  };
  for (const auto& r : rejected) EXPECT_EQ(listener.exchange(r.request), r.answer) << r.request;
  EXPECT_EQ(listener.exchange(std::string(20000, 'a')), "");  // past the head limit
  EXPECT_EQ(listener.exchange("GET /vaxo-login/?state=s1&code=the+code HTTP/1.1\r\nHost: x\r\n\r\n"
                              "after the head"),
            page(true, "登录结果已收到，可以关闭此页面并返回Tavren。"));
  EXPECT_EQ(outcome(waiting.get()), "code the code");
}

// Another local account trickling a byte a second would otherwise hold the listener (it takes
// no other connection meanwhile) for as long as it likes.
TEST(RedirectListener, APeerTricklingItsHeadIsClosedAndTheRealRedirectAnswered) {
  Listener listener;
  std::atomic<bool> cancelled{false};
  auto waiting = std::async(std::launch::async, [&] {
    return wait_for_redirect(listener.fd(), kIssuer, kState, cancelled);
  });
  // Connected first, so accepted first; a head of 20 bytes, one a second, never ended.
  base::UniqueFd trickle = listener.connect();
  ASSERT_TRUE(trickle.ok());
  auto closed = std::async(std::launch::async, [&] {
    const std::string_view head = "GET /vaxo-login/?x=1";
    for (std::size_t sent = 0; sent < head.size(); ++sent) {
      if (::send(trickle.get(), head.data() + sent, 1, MSG_NOSIGNAL) != 1) return true;
      pollfd p{trickle.get(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 1000) == 1) {
        char byte;
        if (::recv(trickle.get(), &byte, 1, 0) <= 0) return true;  // closed by the listener
      }
    }
    return false;
  });
  EXPECT_EQ(listener.exchange("GET /vaxo-login/?state=s1&code=c HTTP/1.1\r\n\r\n"),
            page(true, "登录结果已收到，可以关闭此页面并返回Tavren。"));
  EXPECT_TRUE(closed.get()) << "the trickling peer held the listener to its end";
  EXPECT_EQ(outcome(waiting.get()), "code c");
}

TEST(RedirectListener, TheProvidersRefusalEndsTheWaitWithItsUserText) {
  const struct {
    std::string_view error;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"access_denied", "登录已取消；草稿保留。", "cancelled (cancelled, callback)"},
      {"login_required", "登录授权已失效，请重新登录；草稿保留。",
       "idp_error (unauthorized, callback)"},
  };
  for (const auto& c : cases) {
    Listener listener;
    std::atomic<bool> cancelled{false};
    auto waiting = std::async(std::launch::async, [&] {
      return wait_for_redirect(listener.fd(), kIssuer, kState, cancelled);
    });
    EXPECT_EQ(listener.exchange("GET /vaxo-login/?state=s1&error=" + std::string(c.error) +
                                " HTTP/1.1\r\n\r\n"),
              page(false, c.body));
    EXPECT_EQ(outcome(waiting.get()), c.outcome);
  }
}

TEST(RedirectListener, WaitsEndByCancellationTimeOrABrokenSocket) {
  Listener listener;
  std::atomic<bool> cancelled{false};
  auto waiting = std::async(std::launch::async, [&] {
    return wait_for_redirect(listener.fd(), kIssuer, kState, cancelled);
  });
  std::this_thread::sleep_for(60ms);
  cancelled = true;
  EXPECT_EQ(outcome(waiting.get()), "cancelled (cancelled, callback)");

  std::atomic<bool> never{false};
  EXPECT_EQ(outcome(wait_for_redirect(listener.fd(), kIssuer, kState, never, 80ms)),
            "timeout (failed, callback)");
  EXPECT_EQ(outcome(wait_for_redirect(-1, kIssuer, kState, never)),
            "nonblocking:Bad file descriptor (os error 9) (refused, callback)");
  base::UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(outcome(wait_for_redirect(not_listening.get(), kIssuer, kState, never)),
            "accept:Invalid argument (os error 22) (refused, callback)");
}

}  // namespace
}  // namespace kesu::launcher
