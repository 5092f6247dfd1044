// devlink relay: the agent's relay link alone against a service, with frames held for direct
// mode, until standard input closes. Prints "relay ended: REASON" when the link ends by itself
// (a final connect code) or at the shutdown.
#include <unistd.h>

#include <iostream>
#include <thread>

#include "base/async/runtime.h"
#include "commands.h"
#include "device-agent/link/session_ids.h"
#include "device-agent/relay/relay_link.h"
#include "device-link/frames/frame.h"
#include "net/network_watch.h"

namespace kesu::devlink {

namespace {

namespace relay = device_agent::relay;
namespace frame = device_link::frame;

// "REV:WxH:FILE.rgba" held as a frame at origin 0,0 (the digest computed here).
std::expected<frame::RetainedFrame, std::string> held_frame(std::string_view spec) {
  const auto first = spec.find(':');
  const auto second = first == std::string_view::npos ? first : spec.find(':', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected(std::string("--frame must be REV:WxH:FILE"));
  auto revision = parse_u64(spec.substr(0, first));
  auto size = parse_size(spec.substr(first + 1, second - first - 1));
  if (!revision || !size) return std::unexpected(std::string("--frame must be REV:WxH:FILE"));
  auto pixels = read_file(std::string(spec.substr(second + 1)));
  if (!pixels) return std::unexpected(pixels.error());
  if (pixels->size() != std::uint64_t{size->first} * size->second * 4)
    return std::unexpected(std::string("--frame: the file is not W x H x 4 bytes"));
  auto digest = frame::rgba_sha256(bytes_of(*pixels));
  if (!digest) return std::unexpected(std::string("--frame: no digest"));
  auto meta = std::make_shared<frame::ValidatedFrameMetadata>();
  meta->identity.source_id = "devlink";
  meta->identity.revision = *revision;
  meta->rgba_sha256 = std::move(*digest);
  meta->width = size->first;
  meta->height = size->second;
  frame::RetainedFrame held;
  held.metadata = std::move(meta);
  held.rgba = std::make_shared<const base::Bytes>(bytes_of(*pixels));
  return held;
}

std::string_view end_text(relay::RelayLinkEnd end) {
  switch (end) {
    case relay::RelayLinkEnd::shutdown:
      return "shutdown";
    case relay::RelayLinkEnd::stop_reason:
      return "stop_reason";
    case relay::RelayLinkEnd::final_connect_code:
      return "final_connect_code";
  }
  return "shutdown";
}

}  // namespace

int cmd_relay(Args args) {
  constexpr std::string_view kUsage =
      "relay --endpoint URL --provider-host HOST [--allow-loopback-development] "
      "[--frame REV:WxH:FILE.rgba]... (token in KESU_DEVICE_TOKEN)";
  const ParsedArgs parsed = parse_args(args, {"--endpoint", "--provider-host", "--frame"},
                                       {"--allow-loopback-development"});
  relay::RelayLinkInputs in;
  in.frames = std::make_shared<relay::RelayFrameStore>();
  bool have_host = false;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--endpoint") {
      in.endpoint = std::string(value);
    } else if (name == "--provider-host") {
      in.provider_host = std::string(value);
      have_host = true;
    } else if (name == "--allow-loopback-development") {
      in.allow_loopback_development = true;
    } else {
      auto held = held_frame(value);
      if (!held) return fail(held.error());
      device_agent::frames::retain_frame(*in.frames, std::move(*held));
    }
  }
  if (!parsed.complete || in.endpoint.empty() || !have_host || !parsed.positionals.empty())
    return usage(kUsage);
  const char* token_text = std::getenv("KESU_DEVICE_TOKEN");
  if (!token_text) return fail("KESU_DEVICE_TOKEN is not set");
  auto token = device_link::SecretToken::create(std::string(token_text));
  if (!token) return fail("KESU_DEVICE_TOKEN is not a device token");
  in.token = std::make_shared<const device_link::SecretToken>(std::move(*token));
  auto session = device_agent::link::new_random_id();
  auto clock = device_agent::link::new_random_id();
  if (!session || !clock) return fail("no random source");
  in.hello = device_link::protocol::Hello::for_session(
      {"devlink-tenant", "devlink-device", *session, *clock},
      device_link::protocol::DeviceStartKind::automatic);

  auto runtime = base::async::Runtime::create();
  if (!runtime) return fail(runtime.error());
  auto& rt = **runtime;
  auto watch = network::start_network_watch(rt, true);
  in.network = network::subscribe_network_changes(&watch);
  auto [shutdown_tx, shutdown_rx] = base::async::watch::channel(false);
  in.shutdown = std::move(shutdown_rx);
  auto work = [](base::async::Runtime& r,
                 relay::RelayLinkInputs inputs) -> base::async::asio::awaitable<int> {
    auto end = co_await relay::relay_link_task(r, std::move(inputs));
    std::cout << "relay ended: " << end_text(end) << std::endl;
    co_return 0;
  };
  auto task = rt.spawn(work(rt, std::move(in)));
  // Standard input: its end is the shutdown.
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  shutdown_tx.send_replace(true);
  (void)task.blocking_join();
  return 0;
}

}  // namespace kesu::devlink
