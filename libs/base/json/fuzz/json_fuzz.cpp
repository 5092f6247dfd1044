// libFuzzer target for the strict JSON reader (scripts/fuzz json). Every input is read as a free
// value, as buffered content and as a few records (plain, tagged, with enumerations); whatever
// reads must write back to text that reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace json = kesu::base::json;

namespace fuzz {

enum class Button { left, right };
constexpr auto json_enum(json::For<Button>) {
  return json::enumeration<Button>("Button", {"left", "right"}).accept_index();
}

struct Point {
  std::int32_t x = 0;
  std::uint8_t y = 0;
  std::optional<Button> button;
  std::vector<std::string> tags;
  std::map<std::string, double> weights;
  std::optional<kesu::base::SecretString> token;
};
constexpr auto json_record(json::For<Point>) {
  return json::record<Point>(
      "Point", json::field("x", &Point::x), json::field("y", &Point::y, json::null_ok),
      json::field("button", &Point::button), json::field("tags", &Point::tags, json::defaulted),
      json::field("weights", &Point::weights, json::defaulted),
      json::field("token", &Point::token, json::defaulted));
}

struct Move {
  std::int64_t x = 0;
  std::array<std::uint64_t, 2> size{};
  json::FreeValue arguments;
};
constexpr auto json_record(json::For<Move>) {
  return json::record<Move>("Message::Move", json::field("x", &Move::x),
                            json::field("size", &Move::size),
                            json::field("arguments", &Move::arguments, json::defaulted))
      .struct_variant()
      .ignore_unknown();
}
struct Ping {};
struct Points {
  std::vector<Point> points;
};
constexpr auto json_record(json::For<Points>) {
  return json::record<Points>("Message::Points", json::field("points", &Points::points))
      .struct_variant();
}
struct Message : std::variant<Move, Ping, Points> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<Message>) {
  return json::tagged<Message>("Message", "type", {"move", "ping", "points"});
}

template <class T>
void round_trip(std::string_view text) {
  T value{};
  {
    json::TextReader r(text);
    r.redact = json::Codec<T>::has_secret;
    if (!json::Codec<T>::read(r, value) || !r.finish()) {
      if (r.take_error().message.empty()) std::abort();  // every failure has a message
      return;
    }
  }
  json::Writer w;
  json::Codec<T>::write(w, value);
  auto first = w.take_secret();
  if (!first) std::abort();  // what was read is UTF-8, so it can be written
  T again{};
  json::TextReader r(first->view());
  if (!json::Codec<T>::read(r, again) || !r.finish()) std::abort();
  json::Writer w2;
  json::Codec<T>::write(w2, again);
  auto second = w2.take_secret();
  if (!second || second->view() != first->view()) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::round_trip<json::FreeValue>(text);
  fuzz::round_trip<fuzz::Point>(text);
  fuzz::round_trip<fuzz::Message>(text);
  fuzz::round_trip<std::vector<fuzz::Message>>(text);
  json::Content content;
  json::TextReader r(text);
  std::uint32_t root = 0;
  if (r.buffer_value(content, root) && r.finish()) {
    json::ContentReader c(content, root);
    fuzz::Message m;
    (void)json::Codec<fuzz::Message>::read(c, m);
  }
  return 0;
}
