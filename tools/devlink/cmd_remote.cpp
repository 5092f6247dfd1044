// devlink remote-config, remote-gate, remote-frame and remote-projection: the agent's
// remote-control files, plugin gate, JPEG frames and projection texts.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "base/base64.h"
#include "base/json/writer.h"
#include "base/secret.h"
#include "base/text.h"
#include "commands.h"
#include "device-agent/remote/config_edits.h"
#include "device-agent/remote/frame_job.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/remote/status.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {
namespace {

namespace remote = device_agent::remote;
namespace records = device_link::remote;
namespace protocol = device_link::protocol;
namespace json = base::json;

constexpr std::string_view kConfigUsage =
    "remote-config PROFILE DEVICE_ID show|enable|disable|pair|epoch|remove-peer PEER|"
    "decide SESSION approve|reject [TIER] [--peer ID]|record-peer PEER LABEL TIER SESSION "
    "< TOKEN|forget-decision SESSION|revoke-all [--lock-wait-ms N]";

// At most this many short-code decisions are kept; the oldest go first.
constexpr std::size_t kMaxSasDecisions = 16;

// Raises a counter by one, staying at the largest value; tells whether it changed.
bool raise(std::uint64_t& counter) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) return false;
  ++counter;
  return true;
}

std::optional<records::PeerTier> parse_tier(std::string_view text) {
  if (text == "task_dispatcher") return records::PeerTier::TaskDispatcher;
  if (text == "read_only_supervisor") return records::PeerTier::ReadOnlySupervisor;
  return std::nullopt;
}

// The configuration as the shell would show it, each token digest cut to its first 8 digits.
int print_config(records::RemoteControlConfig config) {
  for (auto& peer : config.paired_peers)
    peer.paired_token_sha256.resize(std::min<std::size_t>(peer.paired_token_sha256.size(), 8));
  auto text = json::write_pretty(config);
  if (!text) return fail(json::write_error_text(text.error()));
  std::cout << *text << '\n';
  return 0;
}

// The shell's edit named by the words after DEVICE_ID (and the agent's two, for tests); none for
// words that name no edit.
std::optional<std::function<bool(records::RemoteControlConfig&)>> shell_edit(
    std::span<const std::string_view> words, std::optional<std::string_view> peer_option) {
  using Config = records::RemoteControlConfig;
  if (words.empty()) return std::nullopt;
  const std::string_view verb = words[0];
  if (words.size() == 1) {
    if (verb == "enable") return [](Config& c) { return !std::exchange(c.enabled, true); };
    if (verb == "disable") return [](Config& c) { return std::exchange(c.enabled, false); };
    if (verb == "pair") return [](Config& c) { return raise(c.pair_request_nonce); };
    if (verb == "epoch") return [](Config& c) { return raise(c.revocation_epoch); };
    if (verb == "revoke-all") {
      return [](Config& c) {
        c.revoke_all();
        return true;
      };
    }
  }
  if (verb == "remove-peer" && words.size() == 2) {
    return [peer = std::string(words[1])](Config& c) {
      return std::erase_if(c.paired_peers, [&](const auto& p) { return p.peer_id == peer; }) != 0;
    };
  }
  if (verb == "forget-decision" && words.size() == 2) {
    return [session = std::string(words[1])](Config& c) {
      return remote::erase_sas_decisions(c, session);
    };
  }
  if (verb == "decide" && (words.size() == 3 || words.size() == 4)) {
    std::optional<records::SasAction> action;
    if (words[2] == "approve") action = records::SasAction::Approve;
    if (words[2] == "reject") action = records::SasAction::Reject;
    std::optional<records::PeerTier> tier;
    if (words.size() == 4 && !(tier = parse_tier(words[3]))) return std::nullopt;
    if (!action) return std::nullopt;
    return [session = std::string(words[1]), peer = std::string(peer_option.value_or("")),
            action = *action, tier](Config& c) {
      remote::erase_sas_decisions(c, session);
      if (c.sas_decisions.size() >= kMaxSasDecisions)
        c.sas_decisions.erase(c.sas_decisions.begin(),
                              c.sas_decisions.end() - (kMaxSasDecisions - 1));
      c.sas_decisions.push_back({.session_id = session,
                                 .peer_id = peer,
                                 .action = action,
                                 .tier = tier.value_or(c.default_tier),
                                 .decided_at_ms = remote::unix_ms_now()});
      return true;
    };
  }
  return std::nullopt;
}

}  // namespace

// remote-config PROFILE DEVICE_ID WORDS...: shows the configuration (as readers see it, without
// the lock) or applies one edit under the configuration lock and shows the result; a failed edit
// prints its code with exit status 1. record-peer and forget-decision are the agent's own edits
// (record_paired_peer with the token read from standard input, remove_sas_decision).
// --lock-wait-ms replaces the 2 s the lock is waited for (tests racing many slow processes).
int cmd_remote_config(Args args) {
  const ParsedArgs parsed = parse_args(args, {"--peer", "--lock-wait-ms"}, {});
  std::optional<std::string_view> peer_option;
  remote::LockTiming timing;
  std::optional<std::uint64_t> wait_ms;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--lock-wait-ms") {
      if (wait_ms || !(wait_ms = parse_u64(value)) || *wait_ms > 3'600'000)
        return fail("--lock-wait-ms wants 0 to 3600000");
      timing.limit = std::chrono::milliseconds(*wait_ms);
      continue;
    }
    if (peer_option) return usage(kConfigUsage);
    peer_option = value;
  }
  const auto& words = parsed.positionals;
  if (!parsed.complete || words.size() < 3) return usage(kConfigUsage);
  const std::filesystem::path profile(words[0]);
  const std::string_view device_id = words[1];
  const auto verb_words = std::span(words).subspan(2);
  if (peer_option && verb_words[0] != "decide") return usage(kConfigUsage);

  auto folder = platform::folders::key_store();
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  platform::keychain::FileKeychain keychain(*folder);

  if (verb_words[0] == "show" && verb_words.size() == 1) {
    auto config = remote::load_remote_config(profile, device_id, keychain);
    if (!config) return fail("cannot read " + (profile / remote::kRemoteConfigFile).native());
    return print_config(std::move(*config));
  }

  std::expected<records::RemoteControlConfig, std::string> edited;
  if (verb_words[0] == "record-peer" && verb_words.size() == 5) {
    const auto tier = parse_tier(verb_words[3]);
    if (!tier) return usage(kConfigUsage);
    std::string input = read_stdin();
    const base::SecretString token = base::SecretString::from(base::text::trim(input));
    base::secure_wipe(input.data(), input.capacity());
    edited = remote::blocking::record_paired_peer(
        profile, device_id, keychain,
        {verb_words[1], verb_words[2], token.view(), *tier, verb_words[4]}, timing);
  } else {
    auto edit = shell_edit(verb_words, peer_option);
    if (!edit) return usage(kConfigUsage);
    edited = remote::blocking::edit_remote_config(profile, device_id, keychain, *edit, timing);
  }
  if (!edited) return fail(edited.error());
  return print_config(std::move(*edited));
}

// remote-gate PLUGINS_DIR: "true" when the remote-control plugin is installed, else "false".
int cmd_remote_gate(Args args) {
  if (args.size() != 1) return usage("remote-gate PLUGINS_DIR");
  std::cout << (remote::remote_plugin_enabled(std::filesystem::path(args[0])) ? "true" : "false")
            << '\n';
  return 0;
}

// remote-frame --size WxH [--revision N] IN.rgba OUT.jpg: the frame job on a raw RGBA file, taken
// now; writes the JPEG and prints the "frame_jpeg" message with `jpeg_b64` replaced by its
// length, or fails with the job's reason code.
int cmd_remote_frame(Args args) {
  constexpr std::string_view kUsage = "remote-frame --size WxH [--revision N] IN.rgba OUT.jpg";
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::uint64_t> revision;
  const ParsedArgs parsed = parse_args(args, {"--size", "--revision"}, {});
  for (const auto& [name, value] : parsed.options) {
    if (name == "--size") {
      if (size || !(size = parse_size(value))) return fail("--size wants WxH, e.g. 1920x1080");
    } else if (revision || !(revision = parse_u64(value))) {
      return fail("--revision wants an unsigned 64-bit number");
    }
  }
  if (!parsed.complete || !size || parsed.positionals.size() != 2) return usage(kUsage);
  const std::string in_path(parsed.positionals[0]), out_path(parsed.positionals[1]);
  const auto rgba = read_file(in_path);
  if (!rgba) return fail(rgba.error());

  auto frame = remote::encode_remote_frame(bytes_of(*rgba), size->first, size->second,
                                           revision.value_or(0), remote::unix_ms_now());
  if (!frame) return fail(frame.error());
  const auto jpeg = base::base64::decode_standard(frame->jpeg_b64);
  if (!jpeg || !write_file(out_path, *jpeg)) return fail("cannot write " + out_path);

  json::Writer w;
  w.begin_object();
  json::write_member(w, "type", std::string("frame_jpeg"));
  json::write_member(w, "revision", frame->revision);
  json::write_member(w, "width", frame->width);
  json::write_member(w, "height", frame->height);
  json::write_member(w, "captured_at_ms", frame->captured_at_ms);
  json::write_member(w, "jpeg_b64", static_cast<std::uint64_t>(frame->jpeg_b64.size()));
  w.end_object();
  std::cout << json::utf8_by_construction(w.take()) << '\n';
  return 0;
}

// remote-projection [--revision N] [--state S] [--line L] [--paused-local] [--paused-remote]
// [< SNAPSHOT.json]: the "projection" message remote_status_texts builds; the snapshot is read
// from standard input unless that is a terminal or holds only white space.
int cmd_remote_projection(Args args) {
  constexpr std::string_view kUsage =
      "remote-projection [--revision N] [--state S] [--line L] [--paused-local] "
      "[--paused-remote] [< SNAPSHOT.json]";
  std::optional<std::uint64_t> revision;
  std::optional<std::string_view> state, line;
  bool paused_local = false, paused_remote = false;
  const ParsedArgs parsed =
      parse_args(args, {"--revision", "--state", "--line"}, {"--paused-local", "--paused-remote"});
  for (const auto& [name, value] : parsed.options) {
    if (name == "--revision") {
      if (revision || !(revision = parse_u64(value)))
        return fail("--revision wants an unsigned 64-bit number");
    } else if (name == "--state") {
      if (state) return usage(kUsage);
      state = value;
    } else if (name == "--line") {
      if (line) return usage(kUsage);
      line = value;
    } else if (name == "--paused-local") {
      paused_local = true;
    } else {
      paused_remote = true;
    }
  }
  if (!parsed.complete || !parsed.positionals.empty()) return usage(kUsage);

  std::optional<protocol::RemoteProjectionSnapshot> snapshot;
  if (!::isatty(STDIN_FILENO)) {
    const std::string input = read_stdin();
    if (!base::text::trim(input).empty()) {
      auto read = protocol::RemoteProjectionSnapshot::deserialize(input);
      if (!read) return fail("snapshot: " + read.error().message);
      snapshot = std::move(*read);
    }
  }
  const protocol::DesktopToRemote message{
      remote::remote_status_texts(revision.value_or(0), snapshot ? &*snapshot : nullptr,
                                  paused_local, paused_remote, state, line)};
  auto text = message.serialize();
  if (!text) return fail(json::write_error_text(text.error()));
  std::cout << text->view() << '\n';
  return 0;
}

}  // namespace kesu::devlink
