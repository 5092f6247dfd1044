#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "commands.h"
#include "net/websocket.h"

namespace kesu::devlink {

namespace {

namespace asio = base::async::asio;
using proxy::WsConnectError;
using proxy::WsRoute;

const char* route_name(WsRoute r) {
  return r == WsRoute::direct ? "direct" : "proxy";
}

// One connect, described as one JSON line; false when it failed.
asio::awaitable<std::pair<bool, std::string>> connect_once(base::async::Runtime& rt,
                                                           std::string url,
                                                           base::SecretString authorization,
                                                           std::chrono::milliseconds limit,
                                                           bool proxy_loopback) {
  proxy::WsSettings settings;
  auto ws = co_await proxy::connect_websocket(rt, std::move(url), std::move(authorization), limit,
                                              settings, proxy_loopback);
  nlohmann::ordered_json out;
  if (ws) {
    out["first_route"] = route_name(ws->first_route());
    out["route"] = route_name(ws->route());
    out["status"] = ws->handshake_reply().result_int();
    (void)co_await ws->close(proxy::websocket::close_code::normal);
    co_return std::pair{true, out.dump()};
  }
  const auto& kind = ws.error().kind;
  if (std::holds_alternative<WsConnectError::Timeout>(kind)) out["error"] = "timeout";
  if (std::holds_alternative<WsConnectError::Failed>(kind)) out["error"] = "failed";
  if (const auto* e = std::get_if<WsConnectError::WebSocket>(&kind)) {
    out["error"] = "websocket";
    if (e->reply) {
      out["status"] = e->reply->result_int();
      const auto type = (*e->reply)[proxy::beast::http::field::content_type];
      out["content_type"] = std::string(type.data(), type.size());
      out["service_rejection"] = proxy::is_service_auth_rejection(ws.error());
    } else {
      out["detail"] = e->error.message();
    }
  }
  co_return std::pair{false, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

// devlink ws-connect URL [--authorization-env VAR] [--limit-ms N] [--proxy-loopback]
// [--repeat K]: K connects one after the other (the route memory carries over), one JSON line
// each: {"first_route":…,"route":…,"status":101}, or {"error":"timeout"|"failed"|"websocket",…}
// with the status, content type and whether it is a service rejection when an HTTP reply came.
// The authorization header takes the value of the environment variable VAR (empty without).
int cmd_ws_connect(Args args) {
  constexpr std::string_view kUsage =
      "ws-connect URL [--authorization-env VAR] [--limit-ms N] [--proxy-loopback] [--repeat K]";
  auto p =
      parse_args(args, {"--authorization-env", "--limit-ms", "--repeat"}, {"--proxy-loopback"});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  std::uint64_t limit_ms = 10'000, repeat = 1;
  bool proxy_loopback = false;
  std::string variable;
  for (const auto& [name, value] : p.options) {
    if (name == "--proxy-loopback") proxy_loopback = true;
    if (name == "--authorization-env") variable = value;
    if (name == "--limit-ms" || name == "--repeat") {
      auto n = parse_u64(value);
      if (!n || *n > 86'400'000 || (name == "--repeat" && (*n == 0 || *n > 1000)))
        return fail(std::string(name) + " is out of range");
      (name == "--limit-ms" ? limit_ms : repeat) = *n;
    }
  }
  const char* value = variable.empty() ? nullptr : std::getenv(variable.c_str());
  const auto authorization = base::SecretString::from(value ? value : "");
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  if (!rt) return fail(rt.error());
  bool all_ok = true;
  for (std::uint64_t i = 0; i < repeat; ++i) {
    auto r =
        (*rt)->block_on(connect_once(**rt, std::string(p.positionals[0]), authorization.clone(),
                                     std::chrono::milliseconds(limit_ms), proxy_loopback));
    if (!r) return fail(r.error().message);
    std::cout << r->second << std::endl;
    all_ok = all_ok && r->first;
  }
  return all_ok ? 0 : 1;
}

}  // namespace kesu::devlink
