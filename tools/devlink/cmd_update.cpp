// devlink's updater commands. Each prints its result, or the update reason code of a failure
// with exit status 1; `--policy FILE --pin HEX` replaces the policy built into the launcher.
//   update-policy                        the policy as compact JSON (release keys by their id)
//   update-manifest [--envelope FILE]    the manifest fetched from the policy's URL (or the
//                                        envelope in FILE): version, issued_utc, package_url,
//                                        package_sha256, package_bytes, key_id, envelope_sha256
//                                        and the number of files
//   update-download URL BYTES PARTIAL [--cancel-after-bytes N]
//                                        the partial file's length; with N, the cancellation
//                                        flag is raised once the file holds N bytes
//   update-extract ARCHIVE DEST          the unpacked bundle's path (DEST is emptied first)
//   update-verify BUNDLE [--envelope FILE]          "ok": the files of the manifest, the code
//                                                   signature when the policy requires it
//   update-target [PATH]                 the checked target (PATH, else KESU_UPDATE_TARGET_APP)
//   update-install TARGET NEW [--envelope FILE]     "ok": the target checked, then replaced
//   sha256-file PATH                     the file's SHA-256
//   payload-version BUNDLE               the bundle's version, or "none"
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "base/sha256.h"
#include "commands.h"
#include "launcher/updater/update_install.h"
#include "launcher/updater/update_manifest.h"
#include "launcher/updater/update_package.h"
#include "launcher/updater/update_policy.h"
#include "launcher_output.h"

namespace kesu::devlink {
namespace {

namespace fs = std::filesystem;
using launcher::Document;
using launcher::WipedText;

// A failure of the updater: its reason code on standard output, exit status 1.
int refused(std::string_view code) {
  std::cout << code << '\n';
  return 1;
}

int print(std::string_view text) {
  std::cout << text << '\n';
  return std::cout.flush() ? 0 : 1;
}

// The options every updater command takes, and the ones a command adds.
struct UpdateArgs {
  std::vector<std::string_view> positionals;
  std::optional<std::string_view> policy, pin, envelope, cancel_after;
};

std::optional<UpdateArgs> parse_update_args(Args args, bool envelope, bool cancel) {
  const ParsedArgs p =
      parse_args(args, {"--policy", "--pin", "--envelope", "--cancel-after-bytes"}, {});
  if (!p.complete) return std::nullopt;
  UpdateArgs out{p.positionals, {}, {}, {}, {}};
  for (const auto& [name, value] : p.options) {
    auto& slot = name == "--policy"     ? out.policy
                 : name == "--pin"      ? out.pin
                 : name == "--envelope" ? out.envelope
                                        : out.cancel_after;
    if (slot) return std::nullopt;
    slot = value;
  }
  if (out.policy.has_value() != out.pin.has_value()) return std::nullopt;
  if ((out.envelope && !envelope) || (out.cancel_after && !cancel)) return std::nullopt;
  return out;
}

// The built-in policy, or the one the options name. The error is the reason code, or a
// devlink message for a file that cannot be read.
std::expected<launcher::UpdatePolicy, std::string> policy_of(const UpdateArgs& a, bool& code) {
  code = true;
  if (!a.policy) return launcher::load_update_policy();
  auto text = read_file(std::string(*a.policy));
  if (!text) {
    code = false;
    return std::unexpected(text.error());
  }
  return launcher::load_update_policy(*text, *a.pin);
}

// The manifest from the policy's URL, or from the envelope file.
std::expected<launcher::UpdateManifest, std::string> manifest_of(const UpdateArgs& a,
                                                                 const launcher::UpdatePolicy& p,
                                                                 bool& code) {
  code = true;
  if (!p.enabled) return std::unexpected("update_channel_disabled");
  if (!a.envelope) return launcher::fetch_signed_manifest(p);
  auto bytes = read_file(std::string(*a.envelope));
  if (!bytes) {
    code = false;
    return std::unexpected(bytes.error());
  }
  return launcher::check_signed_manifest(p, *bytes);
}

int report(const std::string& error, bool code) {
  return code ? refused(error) : fail(error);
}

Document policy_json(const launcher::UpdatePolicy& p) {
  Document keys = Document::object();
  for (const auto& key : p.release_keys) {
    std::uint64_t exponent = 0;
    for (const std::uint8_t b : key.exponent) exponent = (exponent << 8) | b;
    Document entry = Document::object();
    entry["certificate_sha256"] = WipedText(key.certificate_sha256);
    entry["exponent"] = exponent;
    entry["modulus_bits"] = key.modulus.size() * 8;
    keys[WipedText(key.key_id)] = std::move(entry);
  }
  Document out = Document::object();
  out["apple_team_id"] = WipedText(p.apple_team_id);
  out["bundle_identifier"] = WipedText(p.bundle_identifier);
  out["enabled"] = p.enabled;
  out["enrollment_state_name"] = WipedText(p.enrollment_state_name);
  out["manifest_url"] = WipedText(p.manifest_url);
  out["native_profile_sha256"] = WipedText(p.native_profile_sha256);
  out["product_variant"] = WipedText(p.product_variant);
  out["release_keys"] = std::move(keys);
  out["release_origin"] = WipedText(p.release_origin);
  out["release_path_prefix"] = WipedText(p.release_path_prefix);
  out["require_codesign"] = p.require_codesign;
  return out;
}

Document manifest_json(const launcher::UpdateManifest& m) {
  Document out = Document::object();
  out["envelope_sha256"] = WipedText(m.envelope_sha256);
  out["files"] = m.files.size();
  out["issued_utc"] = WipedText(m.issued_utc);
  out["key_id"] = WipedText(m.key_id);
  out["package_bytes"] = m.package_bytes;
  out["package_sha256"] = WipedText(m.package_sha256);
  out["package_url"] = WipedText(m.package_url);
  out["version"] = WipedText(m.version);
  return out;
}

// Raises the flag once the file holds `bytes` bytes, looking every millisecond until `done`.
void cancel_at(const fs::path& file, std::uint64_t bytes, std::atomic<bool>& cancel,
               const std::atomic<bool>& done) {
  while (!done.load()) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec && size >= bytes) {
      cancel.store(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One of the update commands, by its name.
int update_command(std::string_view sub, std::string_view synopsis, Args args) {
  const std::string usage_text = std::string(synopsis) + " [--policy FILE --pin HEX]";
  const bool takes_envelope =
      sub == "update-manifest" || sub == "update-verify" || sub == "update-install";
  const auto a = parse_update_args(args, takes_envelope, sub == "update-download");
  if (!a) return usage(usage_text);
  const auto& pos = a->positionals;
  bool code = true;
  // Only the commands that check a policy or a manifest load the policy.
  std::expected<launcher::UpdatePolicy, std::string> policy = std::unexpected(std::string());
  if (sub == "update-policy" || takes_envelope) {
    policy = policy_of(*a, code);
    if (!policy) return report(policy.error(), code);
  }

  if (sub == "update-policy" && pos.empty()) {
    return print(document_json(policy_json(*policy)));
  }
  if (sub == "update-manifest" && pos.empty()) {
    auto manifest = manifest_of(*a, *policy, code);
    if (!manifest) return report(manifest.error(), code);
    return print(document_json(manifest_json(*manifest)));
  }
  if (sub == "update-download" && pos.size() == 3) {
    const auto bytes = parse_u64(pos[1]);
    const auto cancel_after = a->cancel_after ? parse_u64(*a->cancel_after) : std::nullopt;
    if (!bytes || (a->cancel_after && !cancel_after)) return usage(usage_text);
    const fs::path partial(pos[2]);
    std::atomic<bool> cancel{false}, done{false};
    std::optional<std::jthread> watcher;
    if (cancel_after) {
      watcher.emplace([&, limit = *cancel_after] { cancel_at(partial, limit, cancel, done); });
    }
    const auto length = launcher::download_update_package(pos[0], *bytes, partial, cancel);
    done.store(true);
    watcher.reset();
    if (!length) return refused(length.error());
    return print(std::to_string(*length));
  }
  if (sub == "update-extract" && pos.size() == 2) {
    auto bundle = launcher::extract_update_package(fs::path(pos[0]), fs::path(pos[1]));
    if (!bundle) return refused(bundle.error());
    return print(bundle->native());
  }
  if (sub == "update-verify" && pos.size() == 1) {
    auto manifest = manifest_of(*a, *policy, code);
    if (!manifest) return report(manifest.error(), code);
    const fs::path bundle(pos[0]);
    auto checked = launcher::verify_installed_payload(bundle, manifest->files);
    if (checked) checked = launcher::verify_codesign_if_required(*policy, bundle);
    if (!checked) return refused(checked.error());
    return print("ok");
  }
  if (sub == "update-target" && pos.size() <= 1) {
    std::optional<std::string_view> value;
    if (!pos.empty()) {
      value = pos[0];
    } else if (const char* env = std::getenv(launcher::kUpdateTargetVariable.data())) {
      value = env;
    }
    auto target = launcher::check_update_target(value);
    if (!target) return refused(target.error());
    return print(target->native());
  }
  if (sub == "update-install" && pos.size() == 2) {
    auto target = launcher::check_update_target(pos[0]);
    if (!target) return refused(target.error());
    auto manifest = manifest_of(*a, *policy, code);
    if (!manifest) return report(manifest.error(), code);
    auto installed = launcher::install_update_bundle(*target, fs::path(pos[1]), *policy, *manifest);
    if (!installed) return refused(installed.error());
    return print("ok");
  }
  return usage(usage_text);
}

}  // namespace

int cmd_update_policy(Args args) {
  return update_command("update-policy", "update-policy", args);
}
int cmd_update_manifest(Args args) {
  return update_command("update-manifest", "update-manifest [--envelope FILE]", args);
}
int cmd_update_download(Args args) {
  return update_command("update-download",
                        "update-download URL BYTES PARTIAL [--cancel-after-bytes N]", args);
}
int cmd_update_extract(Args args) {
  return update_command("update-extract", "update-extract ARCHIVE DEST", args);
}
int cmd_update_verify(Args args) {
  return update_command("update-verify", "update-verify BUNDLE [--envelope FILE]", args);
}
int cmd_update_target(Args args) {
  return update_command("update-target", "update-target [PATH]", args);
}
int cmd_update_install(Args args) {
  return update_command("update-install", "update-install TARGET NEW [--envelope FILE]", args);
}

int cmd_sha256_file(Args args) {
  if (args.size() != 1) return usage("sha256-file PATH");
  auto digest = launcher::sha256_file_hex(fs::path(args[0]));
  if (!digest) return refused(digest.error());
  return print(*digest);
}

int cmd_payload_version(Args args) {
  if (args.size() != 1) return usage("payload-version BUNDLE");
  return print(launcher::read_payload_version(fs::path(args[0])).value_or("none"));
}

}  // namespace kesu::devlink
