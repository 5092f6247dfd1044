// The launcher's tests use the shared scratch folder and file helpers.
#pragma once

#include "base/testing/scratch_dir.h"

namespace kesu::launcher::testing {

namespace fs = std::filesystem;
using kesu::testing::mode_of;
using kesu::testing::names_in;
using kesu::testing::read_bytes;
using kesu::testing::ScratchDir;

}  // namespace kesu::launcher::testing
