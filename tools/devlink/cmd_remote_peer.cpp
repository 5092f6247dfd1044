#include <iostream>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "commands.h"
#include "device-link/remote/remote.h"

namespace kesu::devlink {
namespace {

namespace records = device_link::remote;

// Prints bytes as hexadecimal, then wipes the text (it may hold a plaintext).
void print_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size() + 1);  // no reallocation leaves a copy behind
  base::hex::append(text, bytes);
  text.push_back('\n');
  std::cout << text << std::flush;
  base::secure_wipe(text.data(), text.size());
}

std::optional<base::SecretBytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  base::SecretBytes bytes(text.size() / 2);
  if (!base::hex::decode_into(text, bytes.span())) return std::nullopt;
  return bytes;
}

}  // namespace

// The desktop's side of one remote session, for a peer outside this program: our public key
// out, the peer's in, the short code out, then "seal HEX" and "open HEX" lines. Keys never
// leave the process.
int cmd_remote_peer(Args args) {
  constexpr std::string_view kUsage = "remote-peer --psk HEX32 --binding TEXT";
  const ParsedArgs parsed = parse_args(args, {"--psk", "--binding"}, {});
  std::optional<std::string_view> psk_hex, binding;
  for (const auto& [name, value] : parsed.options) {
    auto& slot = name == "--psk" ? psk_hex : binding;
    if (slot) return usage(kUsage);  // each option once
    slot = value;
  }
  if (!parsed.complete || !parsed.positionals.empty() || !psk_hex || !binding) return usage(kUsage);
  auto psk_bytes = psk_hex->size() == 32 ? decode_hex(*psk_hex) : std::nullopt;
  if (!psk_bytes) return fail("--psk must be 32 hexadecimal digits");
  auto psk = records::RemotePsk::from_bytes(psk_bytes->span());
  if (!psk) return fail(psk.error().display());

  auto pair = records::RemoteEphemeralKeypair::generate();
  if (!pair) return fail(pair.error().display());
  std::cout << base::base64::encode_url(pair->public_key()) << std::endl;

  std::string line;
  if (!std::getline(std::cin, line)) return fail("no peer public key on input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto session = std::move(*pair).derive_session_b64(
      line, *psk, std::vector<std::uint8_t>(binding->begin(), binding->end()),
      records::RemoteRole::Desktop);
  if (!session) return fail(session.error().display());
  std::cout << session->short_code << std::endl;

  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view view(line);
    auto space = view.find(' ');
    std::string_view verb = view.substr(0, space);
    std::string_view operand =
        space == std::string_view::npos ? std::string_view() : view.substr(space + 1);
    if (verb != "seal" && verb != "open") return fail("expected 'seal HEX' or 'open HEX'");
    auto bytes = decode_hex(operand);
    if (!bytes) return fail("the operand must be hexadecimal");
    if (verb == "seal") {
      auto frame = session->cipher.encrypt_frame(bytes->span());
      if (frame) {
        print_hex(*frame);
      } else {
        std::cout << frame.error().display() << std::endl;
      }
    } else {
      auto plaintext = session->cipher.decrypt_frame(bytes->span());
      if (plaintext) {
        print_hex(plaintext->span());
      } else {
        std::cout << plaintext.error().display() << std::endl;
      }
    }
    base::secure_wipe(line.data(), line.size());
  }
  return 0;
}

}  // namespace kesu::devlink
