// The page bridge's intake: what a page posts to the "vaxo" handler reaches the main thread only
// as a decoded Message that passed every admission rule; anything else is dropped without a log
// line, an event or an answer, so a page cannot learn from refusals.
//
//   PagePost post{.main_frame = true, .frame_url = frame, .view_url = committed, .body = text};
//   if (auto m = receive_page_message(from_orb, expected_page, post)) {
//     post_to_main(sender, page_message_event(std::move(*m), from_orb));
//   }
//
// A post is taken only from the main frame, while both the frame and the view show the view's
// own page (fragments aside), with a text body. The text then passes, in order: its size (6 MiB
// plus 64 bytes before parsing), the decoder, the size of its kind (24 KiB; a profile import
// 384 KiB, a draft the whole limit), an unknown presentation `task` removed, the exact shape
// {"type": tag} of kinds without members, the page its kind may come from (the first eight kinds
// either page, orb_resize the orb page, the rest the chat page) and its kind's value rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/messages/message.h"

namespace kesu::desktop_shell {

inline constexpr std::size_t kMaxPageMessageBytes = 6'291'520;
inline constexpr std::size_t kMaxPageMessageKindBytes = 24'576;
inline constexpr std::size_t kMaxProfileImportMessageBytes = 393'216;
// The largest integer a script number holds exactly: generations and request ids.
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;
// The second built-in theme base beside "classic", as the theme records name it.
inline constexpr std::string_view kSecondThemeBase = "velmor";

// One post as the web view layer saw it, viewing texts that outlive the call. A URL is none when
// the frame or the view had none.
struct PagePost {
  bool main_frame = false;
  std::optional<std::string_view> frame_url;
  std::optional<std::string_view> view_url;  // the view's committed URL
  // The posted text; none when the page posted another kind of value (a number, an object).
  std::optional<std::string_view> body;
};

// Whether two URL texts name the same page: both parse, and their serialisations without the
// fragment are equal byte for byte.
[[nodiscard]] bool same_page_url(std::string_view a, std::string_view b);

// The admitted message of a post to the view whose page is `page_url`, or none (dropped).
[[nodiscard]] std::optional<Message> receive_page_message(bool from_orb, std::string_view page_url,
                                                          const PagePost& post);

// The rules on the text alone, for a page of either origin: the admitted message or none.
[[nodiscard]] std::optional<Message> parse_page_message(bool from_orb, std::string_view text);

// The UI event that carries an admitted message to the main thread.
[[nodiscard]] ui_events::PageMessage page_message_event(Message message, bool from_orb);

}  // namespace kesu::desktop_shell
