#include "desktop-shell/messages/message.h"

namespace kesu::desktop_shell {

static_assert(std::variant_size_v<message::Kinds> == kMessageKinds);

std::expected<std::size_t, json::Error> Message::tag_from_json(std::string_view value) {
  json::TextReader r(value);
  std::size_t index = 0;
  if (!json::Codec<Message>::read_tag(r, index) || !r.finish())
    return std::unexpected(r.take_error());
  return index;
}

std::string_view message_tag(const Message& m) {
  return json::Codec<Message>::tag(m);
}

std::expected<Message, json::Error> decode_page_message(std::string_view text) {
  return json::read<Message>(text);
}

}  // namespace kesu::desktop_shell
