// The Linux machine identity: the registry tool's UUID line made from a machine-id file, and
// nothing from a file that does not hold one.
#include "platform/machine_identity.h"

#include <gtest/gtest.h>

#include "base/testing/scratch_dir.h"

namespace kesu::platform::machine_identity {
namespace {

TEST(MachineIdentity, MachineIdBecomesTheUuidLine) {
  const testing::ScratchDir dir;
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> line;
  } cases[] = {
      {"with line feed", "0123456789abcdef0123456789ABCDEF\n",
       "    \"IOPlatformUUID\" = \"01234567-89ab-cdef-0123-456789ABCDEF\"\n"},
      {"without line feed", "0123456789abcdef0123456789abcdef",
       "    \"IOPlatformUUID\" = \"01234567-89ab-cdef-0123-456789abcdef\"\n"},
      {"empty", "", std::nullopt},
      {"uninitialized", "uninitialized\n", std::nullopt},
      {"31 digits", "0123456789abcdef0123456789abcde\n", std::nullopt},
      {"33 digits", "0123456789abcdef0123456789abcdef0\n", std::nullopt},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n", std::nullopt},
      {"two line feeds", "0123456789abcdef0123456789abcdef\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, c.content);
    EXPECT_EQ(platform_expert_device_from_machine_id(path), c.line) << c.name;
  }
  EXPECT_EQ(platform_expert_device_from_machine_id(dir / "missing"), std::nullopt);
  EXPECT_EQ(platform_expert_device_from_machine_id(dir.root()), std::nullopt);
}

}  // namespace
}  // namespace kesu::platform::machine_identity
