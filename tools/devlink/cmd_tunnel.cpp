#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <iostream>

#include "base/async/runtime.h"
#include "commands.h"
#include "net/deadline.h"
#include "net/tunnel.h"

namespace kesu::devlink {

namespace {

namespace asio = base::async::asio;
using namespace std::chrono_literals;
using proxy::Tcp;

// How long the answer may pause before the request side is closed (and again before giving up
// on the end of the answer).
constexpr auto kQuiet = 500ms;
constexpr auto kClosingQuiet = 20s;

asio::awaitable<std::optional<proxy::ConnectResult>> open(base::async::Runtime& rt,
                                                          std::string route, std::string host,
                                                          std::uint16_t port,
                                                          std::chrono::nanoseconds limit) {
  if (route == "direct")
    co_return co_await proxy::tcp_connect_with_timeout(rt, std::move(host), port, limit);
  if (route.find(',') == std::string::npos)
    co_return co_await proxy::proxy_connect_tunnel(rt, std::move(route), std::move(host), port,
                                                   limit);
  std::vector<std::string> candidates;
  for (std::size_t start = 0;;) {
    const auto comma = route.find(',', start);
    candidates.push_back(route.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  co_return co_await proxy::connect_tunnel_with_timeout(rt, std::move(candidates), std::move(host),
                                                        port, limit);
}

// Reads until the peer closes or stays quiet for `quiet`; false when the peer closed.
asio::awaitable<bool> read_answer(Tcp::socket& socket, std::string& out,
                                  std::chrono::nanoseconds quiet) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto got = co_await proxy::within(
        proxy::deadline_after(quiet),
        socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)));
    if (!got) co_return true;
    auto [ec, n] = *got;
    out.append(chunk.data(), n);
    if (ec) co_return false;
  }
}

asio::awaitable<std::optional<std::string>> exchange(Tcp::socket socket, std::string request) {
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string answer;
  if (co_await read_answer(socket, answer, kQuiet)) {
    // Told the request has ended, an echoing peer answers and closes; a loaded machine can take
    // seconds to (a proxy, a forked echo process).
    boost::system::error_code ignored;
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    co_await read_answer(socket, answer, kClosingQuiet);
  }
  co_return answer;
}

}  // namespace

// devlink tunnel ROUTE HOST PORT [--limit-ms N]: ROUTE is "direct" (a TCP connect), one proxy URL
// (a tunnel through it) or a comma list (the first that works). Standard input goes through and
// the answer is printed; else the reason code is printed, exit 1.
int cmd_tunnel(Args args) {
  constexpr std::string_view kUsage = "tunnel ROUTE HOST PORT [--limit-ms N]";
  auto p = parse_args(args, {"--limit-ms"}, {});
  if (!p.complete || p.positionals.size() != 3) return usage(kUsage);
  std::uint64_t limit_ms = 10'000;
  for (const auto& [name, value] : p.options) {
    auto n = parse_u64(value);
    if (!n || *n > 86'400'000) return fail("--limit-ms must be a number of milliseconds");
    limit_ms = *n;
  }
  auto port = parse_u64(p.positionals[2]);
  if (!port || *port > 65535) return fail("PORT must be a number from 0 to 65535");
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  if (!rt) return fail(rt.error());

  auto opened =
      (*rt)->block_on(open(**rt, std::string(p.positionals[0]), std::string(p.positionals[1]),
                           static_cast<std::uint16_t>(*port), std::chrono::milliseconds(limit_ms)));
  if (!opened) return fail(opened.error().message);
  if (!**opened) {
    std::cout << (**opened).error() << '\n';
    return 1;
  }
  const std::string request = read_stdin();
  auto answer = (*rt)->block_on(exchange(std::move(***opened), request));
  if (!answer || !*answer) return fail("the tunnel broke");
  std::cout << **answer;
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
