// Output forms shared by devlink's launcher commands.
#pragma once

#include <string>

#include "launcher/files/document.h"
#include "launcher/session/flow_error.h"

namespace kesu::devlink {

// {"detail":…,"kind":…,"network":…,"stage":…}: a launcher failure as the commands print it.
std::string flow_error_json(const launcher::FlowError& error);
// The document's compact text with its keys in order (its strings are UTF-8: read by the
// strict reader or composed by the launcher).
std::string document_json(const launcher::Document& document);

}  // namespace kesu::devlink
