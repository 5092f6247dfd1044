// The network-change watch on Linux: rtnetlink for links, addresses and routes, inotify on the
// folder of /etc/resolv.conf for the resolver configuration, an eventfd to stop.
#include "platform/network_changes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/thread_name.h"

namespace kesu::platform::network_changes {
namespace {

constexpr const char* kResolverFolder = "/etc";
constexpr std::string_view kResolverFile = "resolv.conf";

using Fd = base::UniqueFd;

struct Subscription {
  Fd netlink;
  Fd inotify;  // may be closed: the resolver folder could not be watched
};

std::expected<Subscription, std::string> subscribe() {
  Subscription s;
  s.netlink = Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!s.netlink.ok()) return std::unexpected("rtnetlink socket: " + base::os_error_text(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(s.netlink.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected("rtnetlink bind: " + base::os_error_text(errno));
  // The resolver configuration is a help, not a must: without it address and route changes
  // still count.
  s.inotify = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (s.inotify.ok() && ::inotify_add_watch(s.inotify.get(), kResolverFolder,
                                            IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                                IN_MOVED_FROM | IN_ATTRIB) < 0) {
    s.inotify.close();
  }
  return s;
}

// Every rtnetlink message in the datagram is one notification; an overrun counts as one.
int drain_netlink(int fd, const std::function<void()>& on_change) {
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        on_change();
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_NOOP ||
          h->nlmsg_type == NLMSG_ERROR) {
        continue;
      }
      on_change();
    }
  }
}

void drain_inotify(int fd, const std::function<void()>& on_change) {
  alignas(inotify_event) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (e->len > 0 && std::string_view(e->name) == kResolverFile) on_change();
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

class LinuxWatch final : public Watch {
 public:
  LinuxWatch(Fd stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
  ~LinuxWatch() override {
    const std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  Fd stop_;
  std::thread thread_;
};

void run(Subscription s, int stop_fd, const std::function<void()>& on_change) {
  std::array<pollfd, 3> fds{pollfd{stop_fd, POLLIN, 0}, pollfd{s.netlink.get(), POLLIN, 0},
                            pollfd{s.inotify.ok() ? s.inotify.get() : -1, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & (POLLERR | POLLNVAL)) return;
    if (fds[1].revents && drain_netlink(s.netlink.get(), on_change) != 0) return;
    if (fds[2].revents) drain_inotify(s.inotify.get(), on_change);
  }
}

}  // namespace

std::expected<std::unique_ptr<Watch>, std::string> start(std::function<void()> on_change) {
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.ok()) return std::unexpected("eventfd: " + base::os_error_text(errno));
  std::promise<std::expected<void, std::string>> subscribed;
  auto ready = subscribed.get_future();
  std::thread thread;
  try {
    thread = std::thread([stop_fd = stop.get(), on_change = std::move(on_change),
                          subscribed = std::move(subscribed)]() mutable {
      base::set_current_thread_name("device-macos-network-watch");
      auto s = subscribe();
      if (!s) {
        subscribed.set_value(std::unexpected(s.error()));
        return;
      }
      subscribed.set_value({});
      run(std::move(*s), stop_fd, on_change);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the network watch thread: ") + e.what());
  }
  auto outcome = ready.get();
  if (!outcome) {
    thread.join();
    return std::unexpected(outcome.error());
  }
  return std::make_unique<LinuxWatch>(std::move(stop), std::move(thread));
}

}  // namespace kesu::platform::network_changes
