// libFuzzer target for the agent's protocol records (scripts/fuzz records): every kind of
// devlink decode, the action JSON and the action command with its canonical text, and the
// direct images of a relay message. Nothing may crash; a record that reads must be written back
// to a text that reads again to the same written text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "action/action.h"
#include "base/json/record.h"
#include "device-link/protocol/action_command.h"
#include "device-link/protocol/action_json.h"
#include "device-link/protocol/frames_channel.h"
#include "device-link/protocol/inspect.h"

namespace json = kesu::base::json;
namespace protocol = kesu::device_link::protocol;

namespace {

// A record read and written back; its written text must read back and write the same again.
template <class T>
void round_trip(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) {
    if (value.error().message.empty()) std::abort();  // every refusal has a message
    return;
  }
  auto written = json::write(*value);
  if (!written) std::abort();  // what was read is UTF-8, so it can be written
  auto again = json::read<T>(*written);
  if (!again || json::write(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const auto& kind : protocol::inspect::kinds()) {
    auto back = kind.decode(text);
    if (!back) {
      if (back.error().empty()) std::abort();
      continue;
    }
    auto again = kind.decode(*back);
    if (!again || *again != *back) std::abort();
  }

  round_trip<kesu::action::Action>(text);

  if (auto command = json::read<protocol::ActionCommand>(text)) {
    auto canonical = protocol::canonical_text(*command);
    if (!canonical) std::abort();
    auto again = json::read<protocol::ActionCommand>(*canonical);
    if (!again || protocol::canonical_text(*again) != canonical) std::abort();
  }

  (void)protocol::read_direct_images(text);
  return 0;
}
