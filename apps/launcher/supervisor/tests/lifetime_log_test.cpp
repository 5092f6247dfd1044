// The lifetime log's lines and the panic-report check.
#include "launcher/supervisor/lifetime_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

std::string text(const Document& d) {
  return std::string(write_document(d).value().view());
}

TEST(LifetimeLog, Lines) {
  const ChildOutcome exited{"device_agent_failed_before_connection", true, 1, true, false};
  const ChildOutcome settled{std::nullopt, true, 0, true, false};
  const ChildOutcome signalled{std::nullopt, true, -1, true, false};
  const ChildOutcome forced{std::nullopt, true, 0, true, true};
  const ChildOutcome restart_failed{"device_restart_failed", false, 0, false, false};
  struct Case {
    const char* operation;
    int pid;
    const ChildOutcome* details;
    std::optional<bool> crash;
    const char* expected;
  };
  const Case cases[] = {
      {"device_started", 7, nullptr, std::nullopt,
       R"({"crash_record_exists":null,"exit_code":null,"forced":null,"normal":null,)"
       R"("operation":"device_started","pid":7,"reason":null,)"
       R"("schema":"vaxo.client-lifetime.v1","terminated":null,"utc":"T"})"},
      {"device_failed_before_connection", 7, &exited, false,
       R"({"crash_record_exists":false,"exit_code":1,"forced":false,"normal":false,)"
       R"("operation":"device_failed_before_connection","pid":7,)"
       R"("reason":"device_agent_failed_before_connection",)"
       R"("schema":"vaxo.client-lifetime.v1","terminated":true,"utc":"T"})"},
      {"device_stop_settled", 0, &settled, std::nullopt,
       R"({"crash_record_exists":null,"exit_code":0,"forced":false,"normal":true,)"
       R"("operation":"device_stop_settled","pid":0,"reason":null,)"
       R"("schema":"vaxo.client-lifetime.v1","terminated":true,"utc":"T"})"},
      {"shell_exited", 9, &signalled, true,
       R"({"crash_record_exists":true,"exit_code":-1,"forced":false,"normal":false,)"
       R"("operation":"shell_exited","pid":9,"reason":null,)"
       R"("schema":"vaxo.client-lifetime.v1","terminated":true,"utc":"T"})"},
      {"device_stop_settled", 9, &forced, std::nullopt,
       R"({"crash_record_exists":null,"exit_code":0,"forced":true,"normal":false,)"
       R"("operation":"device_stop_settled","pid":9,"reason":null,)"
       R"("schema":"vaxo.client-lifetime.v1","terminated":true,"utc":"T"})"},
      {"device_restart_failed", 0, &restart_failed, std::nullopt,
       R"({"crash_record_exists":null,"exit_code":null,"forced":false,"normal":false,)"
       R"("operation":"device_restart_failed","pid":0,"reason":"device_restart_failed",)"
       R"("schema":"vaxo.client-lifetime.v1","terminated":false,"utc":"T"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(lifetime_event_line(c.operation, c.pid, c.details, c.crash, "T")), c.expected);
  }
  for (const char* op :
       {"shell_exited", "device_exited", "device_refused", "device_failed_before_connection"}) {
    EXPECT_TRUE(checks_panic_report(op)) << op;
  }
  for (const char* op : {"device_restart_refused", "device_stop_settled", "device_started"}) {
    EXPECT_FALSE(checks_panic_report(op)) << op;
  }
}

void write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(LifetimeLog, PanicReports) {
  ScratchDir dir;
  const fs::path device = dir.root() / "dev-1";
  fs::create_directory(device);
  const std::string good =
      R"({"category":"panic_abort","code":"rust_panic","location":"main.rs:12","pid":42,)"
      R"("schema":"vaxo.panic.v1"})";
  struct Case {
    const char* name;
    std::string content;
    int pid;
    bool expected;
  };
  const Case cases[] = {
      {"well formed", good, 42, true},
      {"plus line",
       R"({"category":"panic_abort","code":"rust_panic","location":"a_b-c.rs:+7",)"
       R"("pid":42,"schema":"vaxo.panic.v1"})",
       42, true},
      {"another pid", good, 43, false},
      {"pid 0", good, 0, false},
      {"sixth member", good.substr(0, good.size() - 1) + R"(,"x":1})", 42, false},
      {"slash in file",
       R"({"category":"panic_abort","code":"rust_panic",)"
       R"("location":"src/main.rs:12","pid":42,"schema":"vaxo.panic.v1"})",
       42, false},
      {"no colon",
       R"({"category":"panic_abort","code":"rust_panic","location":"main.rs",)"
       R"("pid":42,"schema":"vaxo.panic.v1"})",
       42, false},
      {"line too large",
       R"({"category":"panic_abort","code":"rust_panic",)"
       R"("location":"main.rs:4294967296","pid":42,"schema":"vaxo.panic.v1"})",
       42, false},
      {"repeated member", good.substr(0, good.size() - 1) + R"(,"pid":42})", 42, false},
      {"other schema",
       R"({"category":"panic_abort","code":"rust_panic","location":"m.rs:1",)"
       R"("pid":42,"schema":"vaxo.panic.v2"})",
       42, false},
      {"over 1024 bytes", good + std::string(1024, ' '), 42, false},
      {"not json", "{", 42, false},
  };
  for (const auto& c : cases) {
    write(device / "last-panic.json", c.content);
    EXPECT_EQ(panic_report_exists(dir.root(), "dev-1", c.pid), c.expected) << c.name;
  }
  write(device / "last-panic.json", good);
  EXPECT_FALSE(panic_report_exists(dir.root(), "../dev-1", 42));
  EXPECT_FALSE(panic_report_exists(dir.root(), "dev-2", 42));
  fs::remove(device / "last-panic.json");
  write(dir.root() / "real.json", good);
  fs::create_symlink(dir.root() / "real.json", device / "last-panic.json");
  EXPECT_FALSE(panic_report_exists(dir.root(), "dev-1", 42));
  fs::create_directory(dir.root() / "real-folder");
  write(dir.root() / "real-folder" / "last-panic.json", good);
  fs::create_directory_symlink(dir.root() / "real-folder", dir.root() / "dev-3");
  EXPECT_FALSE(panic_report_exists(dir.root(), "dev-3", 42));
}

}  // namespace
}  // namespace kesu::launcher
