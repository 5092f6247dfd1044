// libFuzzer target for page messages (scripts/fuzz page-message): any text a page could post.
// Nothing may crash; every refusal has a message; a decoded message can be shown, and written
// back it decodes to the same message (rectangles beyond float's range aside: they are written as
// null, which the intake never lets through anyway).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json/inspect.h"
#include "desktop-shell/messages/message.h"

namespace json = kesu::base::json;
namespace shell = kesu::desktop_shell;

namespace {

bool finite_rects(const shell::Message& m) {
  const auto* rects = std::get_if<shell::message::SurfaceInteractiveRects>(&m);
  if (!rects) return true;
  for (const auto& r : rects->rects)
    for (float edge : r)
      if (!std::isfinite(edge)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = shell::decode_page_message(text);
  if (!m) {
    if (m.error().message.empty()) std::abort();
    return 0;
  }
  if (!json::inspected(*m)) std::abort();  // what was read is UTF-8
  auto written = json::write(*m);
  if (!written) std::abort();
  if (!finite_rects(*m)) return 0;
  auto again = shell::decode_page_message(*written);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
