// Every devlink command, one per line; main.cpp lists them in the same order.
#pragma once

#include "devlink.h"

namespace kesu::devlink {

int cmd_backoff(Args args);
int cmd_url(Args args);

}  // namespace kesu::devlink
