// kesu-session-probe: the desktop shell's side of the session socket, for tests. Started with
// KESU_SESSION_SOCK and KESU_SESSION_NONCE in its environment, it plays a script and prints what
// the launcher answers, one JSON line each:
//
//   {"length":"4f000000","reply":{...}}     a reply frame (its length prefix as sent, in hex)
//   {"length":"19000000","event":{...}}     an event frame on the subscribed connection
//   {"closed":true}                          the connection closed without a reply
//
// Members named "token" or ending in "_token" are printed as "<redacted>".
//
//   kesu-session-probe --script FILE [other arguments are ignored, as the shell's]
//   kesu-session-probe [ARGUMENTS...]   as the launcher starts its shell: plays EXE.script (EXE
//                                       being the path it was started as) and appends its lines
//                                       to EXE.out, the first one {"arguments":[ARGUMENTS...]}
//
// Script lines ("$NONCE" in a line is replaced by the nonce; "#" starts a comment):
//   send JSON              one connection: the JSON as a frame, then the reply
//   length N [BODY]        one connection: the length prefix N (decimal), then BODY as it is
//   subscribe              a connection that sends "subscribe_events" and stays open; its
//                          reply and every event are printed as they come
//   on-quit exit CODE      on the event "graceful_quit": exit with CODE (the default, 0)
//   on-quit ignore         on the event "graceful_quit": go on
//   ignore-term            SIGTERM is ignored from here on
//   sleep MS               waits
//   wait-file PATH         waits until PATH exists (a test's signal, whatever the machine's pace)
// After the script the probe exits 0, unless it subscribed: then it waits for events until the
// launcher closes the connection (exit 0) or a graceful_quit ends it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex output_mutex;
std::optional<int> quit_code = 0;  // none: graceful_quit is ignored

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << '\n' << std::flush;
}

int connect_socket(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("kesu-session-probe: connect");
    std::exit(3);
  }
  return fd;
}

void send_bytes(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the launcher closed: what it sent is still read
    done += static_cast<std::size_t>(n);
  }
}

bool receive_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string little_endian(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

bool redact(nlohmann::ordered_json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "token" || (key.size() > 6 && key.ends_with("_token"))) {
        member = "<redacted>";
        changed = true;
      } else {
        changed |= redact(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) changed |= redact(item);
  }
  return changed;
}

// Reads one frame and prints it under `kind`; false when the connection ended first.
bool print_frame(int fd, const char* kind) {
  unsigned char prefix[4];
  if (!receive_exactly(fd, reinterpret_cast<char*>(prefix), 4)) return false;
  const std::uint32_t length =
      prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (length > (1U << 20)) return false;
  std::string body(length, '\0');
  if (!receive_exactly(fd, body.data(), length)) return false;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", prefix[0], prefix[1], prefix[2], prefix[3]);
  std::string shown = body;
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && redact(parsed)) shown = parsed.dump();
  print_line(std::string(R"({"length":")") + hex + R"(",")" + kind + "\":" + shown + "}");
  if (std::string_view(kind) == "event" && !parsed.is_discarded() && parsed.is_object() &&
      parsed.value("event", "") == "graceful_quit" && quit_code) {
    std::exit(*quit_code);
  }
  return true;
}

void request_reply(const char* socket_path, const std::string& bytes) {
  const int fd = connect_socket(socket_path);
  send_bytes(fd, bytes);
  if (!print_frame(fd, "reply")) print_line(R"({"closed":true})");
  ::close(fd);
}

std::string replace_nonce(std::string line, const std::string& nonce) {
  for (std::size_t at; (at = line.find("$NONCE")) != std::string::npos;) {
    line.replace(at, 6, nonce);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const char* socket_path = std::getenv("KESU_SESSION_SOCK");
  const char* nonce_env = std::getenv("KESU_SESSION_NONCE");
  std::string script_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--script") script_path = argv[i + 1];
  }
  if (script_path.empty() && argc >= 1) {
    // Started as the shell: its standard output is the null device.
    script_path = std::string(argv[0]) + ".script";
    if (std::freopen((std::string(argv[0]) + ".out").c_str(), "a", stdout) == nullptr) return 2;
    print_line(
        nlohmann::json{{"arguments", std::vector<std::string>(argv + 1, argv + argc)}}.dump());
  }
  if (socket_path == nullptr || nonce_env == nullptr || script_path.empty()) {
    std::cerr << "kesu-session-probe: KESU_SESSION_SOCK, KESU_SESSION_NONCE and --script FILE\n";
    return 2;
  }
  const std::string nonce = nonce_env;
  std::ifstream script(script_path);
  std::optional<std::thread> events;
  for (std::string line; std::getline(script, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    line = replace_nonce(line, nonce);
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "send") {
      request_reply(socket_path, little_endian(static_cast<std::uint32_t>(rest.size())) + rest);
    } else if (command == "length") {
      std::istringstream parts(rest);
      std::uint64_t length = 0;
      parts >> length;
      std::string body;
      std::getline(parts >> std::ws, body);
      request_reply(socket_path, little_endian(static_cast<std::uint32_t>(length)) + body);
    } else if (command == "subscribe") {
      const int fd = connect_socket(socket_path);
      const std::string request = R"({"consent":false,"generation":0,"nonce":")" + nonce +
                                  R"(","operation":"subscribe_events"})";
      send_bytes(fd, little_endian(static_cast<std::uint32_t>(request.size())) + request);
      if (!print_frame(fd, "reply")) {
        print_line(R"({"closed":true})");
        continue;
      }
      events.emplace([fd] {
        while (print_frame(fd, "event")) {
        }
        print_line(R"({"closed":true})");
        ::close(fd);
      });
    } else if (command == "on-quit") {
      if (rest == "ignore") {
        quit_code.reset();
      } else {
        quit_code = std::atoi(rest.c_str() + (rest.starts_with("exit") ? 4 : 0));
      }
    } else if (command == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (command == "wait-file") {
      while (::access(rest.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else {
      std::cerr << "kesu-session-probe: unknown script line: " << line << '\n';
      return 2;
    }
  }
  if (events) events->join();
  return 0;
}
