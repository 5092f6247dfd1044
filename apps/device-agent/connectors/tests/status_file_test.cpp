// "connectors-status.json": the layout the desktop shell reads, byte for byte, and a write that
// neither follows a link nor waits on a FIFO put in the file's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/fd.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/connectors/status_file.h"

namespace kesu::device_agent::connectors {
namespace {

namespace fs = std::filesystem;

ConnectorStatusEntry connected(std::uint64_t tools) {
  ConnectorStatusEntry e;
  e.state = "connected";
  e.tools = tools;
  return e;
}

TEST(StatusFile, LayoutAndOrder) {
  struct Case {
    const char* what;
    StatusMap map;
    std::string text;
  };
  ConnectorStatusEntry builtin = connected(6);
  builtin.builtin = true;
  ConnectorStatusEntry tail = connected(13);
  tail.stderr = "line \"one\"\n\xC3\xA9\tend";
  tail.tools_left_out = true;
  const ConnectorStatusEntry failed =
      failed_status_entry({"builtin_connector_unknown", std::nullopt, true});
  const ConnectorStatusEntry handshake =
      failed_status_entry({"application_error: no", "why", false});
  const Case cases[] = {
      {"no configurations", {}, "{}"},
      {"built-in",
       {{"t.sys", builtin}},
       "{\n  \"t.sys\": {\n    \"builtin\": true,\n    \"state\": \"connected\",\n    \"tools\": "
       "6\n"
       "  }\n}"},
      {"members in byte order, strings escaped, non-ASCII kept",
       {{"a", tail}, {"b", failed}, {"c", handshake}},
       "{\n  \"a\": {\n    \"state\": \"connected\",\n    \"stderr\": \"line "
       "\\\"one\\\"\\n\xC3\xA9\\tend\",\n"
       "    \"tools\": 13,\n    \"tools_left_out\": true\n  },\n"
       "  \"b\": {\n    \"builtin\": true,\n    \"reason\": \"builtin_connector_unknown\",\n"
       "    \"state\": \"failed\"\n  },\n"
       "  \"c\": {\n    \"reason\": \"application_error: no\",\n    \"state\": \"failed\",\n"
       "    \"stderr\": \"why\"\n  }\n}"},
      {"ids by bytes: - before . before digits and letters, prefixes first",
       {{"ab", connected(0)},
        {"a0", connected(0)},
        {"a.b", connected(0)},
        {"a-b", connected(0)},
        {"a", connected(0)}},
       "{\n  \"a\": {\n    \"state\": \"connected\",\n    \"tools\": 0\n  },\n"
       "  \"a-b\": {\n    \"state\": \"connected\",\n    \"tools\": 0\n  },\n"
       "  \"a.b\": {\n    \"state\": \"connected\",\n    \"tools\": 0\n  },\n"
       "  \"a0\": {\n    \"state\": \"connected\",\n    \"tools\": 0\n  },\n"
       "  \"ab\": {\n    \"state\": \"connected\",\n    \"tools\": 0\n  }\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(connector_status_text(c.map), c.text) << c.what;
}

TEST(StatusFile, RewrittenInPlaceNeverThroughALinkOrIntoAFifo) {
  testing::ScratchDir dir;
  const fs::path path = dir / "connectors-status.json";
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  write_connector_status(path, {{"a", connected(1)}});
  const auto first = inode(path);
  ASSERT_NE(first, 0u);
  write_connector_status(path, {});
  EXPECT_EQ(testing::read_bytes(path), "{}");
  EXPECT_EQ(inode(path), first);  // the same file, cut and written again

  const fs::path target = dir.write("elsewhere", "keep");
  const fs::path linked = dir / "linked.json";
  fs::create_symlink(target, linked);
  write_connector_status(linked, {});
  EXPECT_EQ(testing::read_bytes(target), "keep");

  const fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto began = std::chrono::steady_clock::now();
  write_connector_status(fifo, {});  // no reader: returns at once
  base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.ok());
  write_connector_status(fifo, {});  // a reader: opened, but not a regular file
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  char byte = 0;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing was written into it
}

}  // namespace
}  // namespace kesu::device_agent::connectors
