#include <iostream>

#include "commands.h"
#include "net/proxy_choice.h"

namespace kesu::devlink {

// devlink proxy candidates HOST [PORT] [--proxy-loopback]: the proxies a tunnel or WebSocket to
// HOST tries, one URL per line, or "direct".
// devlink proxy choice [HOST]: an HTTP client's choice: "direct", "environment" or "system URL".
int cmd_proxy(Args args) {
  constexpr std::string_view kUsage =
      "proxy candidates HOST [PORT] [--proxy-loopback] | proxy choice [HOST]";
  if (args.empty()) return usage(kUsage);
  const auto sub = args[0];
  auto p = parse_args(args.subspan(1), {}, {"--proxy-loopback"});
  if (!p.complete) return usage(kUsage);
  const bool loopback = !p.options.empty();
  if (sub == "candidates" && (p.positionals.size() == 1 || p.positionals.size() == 2)) {
    std::uint16_t port = 443;
    if (p.positionals.size() == 2) {
      auto n = parse_u64(p.positionals[1]);
      if (!n || *n > 65535) return fail("PORT must be a number from 0 to 65535");
      port = static_cast<std::uint16_t>(*n);
    }
    const auto candidates = proxy::resolve_proxy_for(p.positionals[0], port, loopback);
    if (candidates.empty()) std::cout << "direct\n";
    for (const auto& url : candidates) std::cout << url << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  if (sub == "choice" && !loopback && p.positionals.size() <= 1) {
    const auto choice =
        p.positionals.empty() ? proxy::choose_proxy() : proxy::proxy_for_host(p.positionals[0]);
    std::visit(
        [](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, proxy::ProxyChoice::Direct>) std::cout << "direct\n";
          if constexpr (std::is_same_v<C, proxy::ProxyChoice::Environment>)
            std::cout << "environment\n";
          if constexpr (std::is_same_v<C, proxy::ProxyChoice::System>)
            std::cout << "system " << c.url << '\n';
        },
        choice.kind);
    return std::cout.flush() ? 0 : 1;
  }
  return usage(kUsage);
}

}  // namespace kesu::devlink
