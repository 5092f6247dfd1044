// Every devlink command, one per line; main.cpp lists them in the same order.
#pragma once

#include "devlink.h"

namespace kesu::devlink {

int cmd_base64(Args args);
int cmd_json_check(Args args);

}  // namespace kesu::devlink
