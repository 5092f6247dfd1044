// A launcher's session socket served by a thread of the test: every connection's request is
// decoded and handed to the test's handler with the connection, which answers (or not) as the
// test wants. The client connects plainly (the parent checks have tests of their own).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.h"
#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/session/launcher_session.h"

namespace kesu::desktop_shell::session::testing {

inline std::string frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  return out + std::string(body);
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline void reply_json(int fd, const nlohmann::json& value) {
  send_all(fd, frame_of(value.dump()));
}

class TestLauncher {
 public:
  // The handler runs on a thread of its own per connection; it owns `fd` until it returns (then
  // it is closed).
  using Handler = std::function<void(int fd, const nlohmann::json& request)>;

  explicit TestLauncher(Handler handler) : handler_(std::move(handler)) {
    path_ = (dir_.root() / "launcher.sock").native();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestLauncher() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : connections_) t.join();
  }

  SessionClient client() const {
    return {.connect = [path = path_]() -> std::expected<base::UniqueFd, std::string> {
              base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
              sockaddr_un address{};
              address.sun_family = AF_UNIX;
              std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
              if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                return std::unexpected(std::string("session_owner_unavailable"));
              }
              return fd;
            },
            .nonce = std::make_shared<const base::SecretString>(
                base::SecretString::from(std::string("N")))};
  }

  // The raw request frames (their bodies) in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests arrived.
  void wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  static bool read_exact(int fd, char* out, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, out, size, 0);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] {
        unsigned char length[4];
        if (read_exact(fd, reinterpret_cast<char*>(length), 4)) {
          const std::uint32_t n = length[0] | length[1] << 8 | length[2] << 16 |
                                  static_cast<std::uint32_t>(length[3]) << 24;
          std::string body(n, '\0');
          if (read_exact(fd, body.data(), n)) {
            {
              std::lock_guard lock(mutex_);
              requests_.push_back(body);
            }
            changed_.notify_all();
            handler_(fd, nlohmann::json::parse(body, nullptr, false));
          }
        }
        ::close(fd);
      });
    }
  }

  kesu::testing::ScratchDir dir_;
  std::string path_;
  int listener_ = -1;
  Handler handler_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
};

// The receiving end of a UI channel, waited on.
class Posted {
 public:
  Posted() {
    auto [sender, receiver] = make_ui_channel([this] {
      std::lock_guard lock(mutex_);
      ++drains_;
      changed_.notify_all();
    });
    sender_.emplace(sender);
    receiver_.emplace(std::move(receiver));
  }
  const UiSender& sender() const { return *sender_; }
  // Waits for the next event.
  UiEvent next() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return drains_ > taken_; });
        ++taken_;
      }
      if (auto event = receiver_->try_receive()) return std::move(*event);
    }
  }
  // What is already there, without waiting.
  std::optional<UiEvent> poll() { return receiver_->try_receive(); }
  void drop_sender() { sender_.reset(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t drains_ = 0;
  std::uint64_t taken_ = 0;
  std::optional<UiSender> sender_;
  std::optional<UiReceiver> receiver_;
};

}  // namespace kesu::desktop_shell::session::testing
