// For backends: the system's application events, handed to the installed delegate
// (app_delegate.h) on the main queue. An event that finds no delegate is dropped.
#pragma once

#include <cstdint>
#include <optional>

namespace kesu::platform::application {

void post_reopen();
void post_menu_action(std::optional<std::int64_t> sender_tag);

}  // namespace kesu::platform::application
