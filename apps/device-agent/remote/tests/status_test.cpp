// The shared status record, its writes on the blocking pool, and the projection texts.
#include "device-agent/remote/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/scratch_dir.h"

namespace kesu::device_agent::remote {
namespace {

using kesu::testing::mode_of;
using kesu::testing::read_bytes;
using kesu::testing::ScratchDir;
using Snapshot = protocol::RemoteProjectionSnapshot;

struct StatusFixture : ::testing::Test {
  std::unique_ptr<base::async::Runtime> runtime =
      *base::async::Runtime::create({.worker_threads = 1});
  ScratchDir dir{"kesu-status"};
  fs::path file = dir / kRemoteStatusFile;
  RemoteStatusState state{dir.root(), blocking_pool_submit(*runtime)};

  nlohmann::json written() {
    state.flush();
    return nlohmann::json::parse(read_bytes(file));
  }
  bool file_written() {
    state.flush();
    return fs::exists(file);
  }
};

records::PendingSasRequest request(std::string code) {
  return {.session_id = "s1",
          .peer_id = "p1",
          .peer_label = "Phone",
          .sas_code = std::move(code),
          .expires_at_ms = 99};
}

TEST_F(StatusFixture, InstalledResetWritesTheRecordForTheShell) {
  state.lock().reset_status_installed(/*enabled=*/true, /*revocation_epoch=*/3);
  const auto status = written();
  EXPECT_EQ(status["plugin_installed"], true);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["relay_state"], "idle");
  EXPECT_EQ(status["revocation_epoch"], 3);
  EXPECT_EQ(status["connected_peers"], nlohmann::json::array());
  EXPECT_FALSE(status.contains("pending_sas"));
  EXPECT_GT(status["updated_at_ms"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(mode_of(file), 0644u);  // kept as the shell reads it
}

TEST_F(StatusFixture, UninstalledSuppressesWritesUntilTheNextInstalledReset) {
  state.lock().reset_status_installed(true, 1);
  ASSERT_TRUE(file_written());
  fs::remove(file);
  {
    auto status = state.lock();
    status.status().connected_peers.push_back({.session_id = "x"});
    status.ticket_session() = "t";
    status.streaming_sessions().insert("x");
    status.reset_status_uninstalled(2);
    EXPECT_TRUE(status.status().connected_peers.empty());
    EXPECT_FALSE(status.ticket_session());
    EXPECT_TRUE(status.streaming_sessions().empty());
    status.set_pending_sas(request("111-222"));  // changes the record, writes nothing
    EXPECT_EQ(status.status().relay_state, "awaiting_sas");
    status.write_remote_status();
  }
  EXPECT_FALSE(file_written());
  state.lock().reset_status_installed(false, 2);
  const auto status = written();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["revocation_epoch"], 2);
  EXPECT_FALSE(status.contains("pending_sas"));
}

TEST_F(StatusFixture, TheSameRequestTwiceWritesOnce) {
  state.lock().reset_status_installed(true, 0);
  state.lock().set_pending_sas(request("123-456"));
  EXPECT_EQ(written()["pending_sas"]["sas_code"], "123-456");
  fs::remove(file);
  state.lock().set_pending_sas(request("123-456"));
  EXPECT_FALSE(file_written());
  state.lock().set_pending_sas(request("654-321"));
  EXPECT_EQ(written()["pending_sas"]["sas_code"], "654-321");
}

TEST_F(StatusFixture, ClearingTheRequestTellsTheStateThatIsLeft) {
  struct Case {
    bool enabled;
    bool peer;
    const char* relay_state;
  };
  for (const Case c : {Case{true, true, "connected"}, Case{true, false, "ready"},
                       Case{false, false, "idle"}, Case{false, true, "connected"}}) {
    state.lock().reset_status_installed(c.enabled, 0);
    auto status = state.lock();
    if (c.peer) status.status().connected_peers.push_back({.session_id = "s"});
    status.set_pending_sas(request("000-001"));
    status.set_pending_sas(std::nullopt);
    EXPECT_EQ(status.status().relay_state, c.relay_state);
  }
  EXPECT_EQ(written()["relay_state"], "connected");
}

TEST_F(StatusFixture, WritesEndWithTheNewestRecordWhateverTheDiskSpeed) {
  // A slow pool: each job starts late, so updates pile up behind it.
  RemoteStatusState slow(dir.root(), [this](std::move_only_function<void()> job) {
    (void)runtime->spawn_blocking([job = std::move(job)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      job();
    });
  });
  for (std::uint64_t epoch = 1; epoch <= 50; ++epoch)
    slow.lock().reset_status_installed(true, epoch);
  slow.flush();
  EXPECT_EQ(nlohmann::json::parse(read_bytes(file))["revocation_epoch"], 50);
  EXPECT_EQ(kesu::testing::names_in(dir.root()),
            std::vector<std::string>{std::string(kRemoteStatusFile)});
}

TEST(RemoteStatusWrites, NeedAnExistingProfileFolder) {
  auto runtime = *base::async::Runtime::create({.worker_threads = 1});
  ScratchDir dir;
  RemoteStatusState missing(dir / "gone", blocking_pool_submit(*runtime));
  missing.lock().reset_status_installed(true, 0);
  missing.flush();
  EXPECT_FALSE(fs::exists(dir / "gone"));
  // A link to a folder counts as one.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  RemoteStatusState linked(dir / "link", blocking_pool_submit(*runtime));
  linked.lock().reset_status_installed(true, 0);
  linked.flush();
  EXPECT_TRUE(fs::exists(dir / "real" / kRemoteStatusFile));
}

TEST(TouchRemotePeer, RefreshesTheFirstMatch) {
  std::vector<records::ActiveRemotePeer> peers = {
      {.session_id = "a", .last_activity_ms = 1},
      {.session_id = "b", .last_activity_ms = 1},
      {.session_id = "b", .last_activity_ms = 1},
  };
  touch_remote_peer(peers, "b");
  EXPECT_EQ(peers[0].last_activity_ms, 1u);
  EXPECT_GT(peers[1].last_activity_ms, 1u);
  EXPECT_EQ(peers[2].last_activity_ms, 1u);
  touch_remote_peer(peers, "none");
}

TEST(RemoteStatusTexts, StateAndLine) {
  const Snapshot generating{.run_state = "generating"};
  const Snapshot staged{.run_state = "generating", .request_stage = "正在搜索网页"};
  const Snapshot queued{.run_state = "queued"};
  const Snapshot empty_state{};
  struct Case {
    const Snapshot* snapshot;
    bool paused_local;
    bool paused_remote;
    std::optional<std::string_view> state;
    std::optional<std::string_view> line;
    std::string_view expected_state;
    std::string_view expected_line;
  };
  const Case cases[] = {
      {nullptr, false, false, {}, {}, "ready", "电脑端Tavren已就绪"},
      {&generating, false, false, {}, {}, "generating", "正在思考"},
      {&staged, false, false, {}, {}, "generating", "正在搜索网页"},
      {&queued, false, false, {}, {}, "queued", "运行中"},
      {&empty_state, false, false, {}, {}, "ready", "电脑端Tavren已就绪"},
      {nullptr, false, false, "stopped", {}, "stopped", "本次运行已停止"},
      {nullptr, true, false, "stopped", {}, "stopped", "本机已暂停"},
      {nullptr, false, true, "stopped", {}, "stopped", "远程已暂停"},
      {nullptr, true, true, "stopped", {}, "stopped", "本机已暂停"},
      {nullptr, false, false, "stopped", "已收到", "stopped", "已收到"},
      {&staged, false, false, "connected", {}, "connected", "正在搜索网页"},
      {&generating, true, false, {}, {}, "paused", "本机已暂停"},
      {&generating, false, true, {}, {}, "paused", "远程已暂停"},
      {&generating, false, true, {}, "稍等", "paused", "稍等"},
      {&generating, false, false, {}, "", "generating", ""},
  };
  for (const auto& c : cases) {
    const auto p =
        remote_status_texts(7, c.snapshot, c.paused_local, c.paused_remote, c.state, c.line);
    EXPECT_EQ(p.state, c.expected_state) << c.expected_line;
    EXPECT_EQ(p.stage, c.expected_line) << c.expected_state;
    EXPECT_EQ(p.revision, 7u);
    EXPECT_EQ(p.paused_local, c.paused_local);
    EXPECT_EQ(p.paused_remote, c.paused_remote);
  }
  // Every named state has its own line.
  const std::pair<std::string_view, std::string_view> named[] = {
      {"connected", "电脑端Tavren已就绪"},
      {"starting", "正在准备对话"},
      {"resolving", "正在处理操作"},
      {"waiting", "等待新的信息"},
      {"finishing", "正在结束"},
      {"finished", "本次处理已结束"},
      {"closing", "正在关闭"},
      {"closed", "本次处理已关闭"},
      {"stopping", "正在停止"},
      {"failed", "本次运行失败"},
      {"paused", "已暂停"},
      {"Ready", "运行中"}};
  for (const auto& [state, line] : named)
    EXPECT_EQ(remote_status_texts(0, nullptr, false, false, state).stage, line) << state;
}

TEST(RemoteStatusTexts, CopiesTheSnapshotsProgress) {
  const Snapshot s{.projection_epoch = 1,
                   .server_seq = 2,
                   .task_id = "task",
                   .request_seq = 3,
                   .run_state = "resolving",
                   .request_stage = "stage",
                   .reasoning_characters_received = 4,
                   .turn_reasoning_characters_received = 5,
                   .output_truncated = true,
                   .retry_attempt = 6,
                   .continuation_reason = "more",
                   .resolving_physical_action = true,
                   .response = "answer",
                   .public_response_revision = 7,
                   .error = "oops"};
  const auto p = remote_status_texts(1, &s, false, false);
  const protocol::DesktopToRemote::Projection expected{.revision = 1,
                                                       .state = "resolving",
                                                       .stage = "stage",
                                                       .response = "answer",
                                                       .paused_local = false,
                                                       .paused_remote = false,
                                                       .error = "oops",
                                                       .request_stage = "stage",
                                                       .reasoning_characters_received = 4,
                                                       .turn_reasoning_characters_received = 5,
                                                       .output_truncated = true,
                                                       .retry_attempt = 6,
                                                       .continuation_reason = "more",
                                                       .resolving_physical_action = true,
                                                       .task_id = "task",
                                                       .request_seq = 3,
                                                       .public_response_revision = 7};
  EXPECT_EQ(p, expected);
  EXPECT_EQ(remote_status_texts(1, nullptr, false, false),
            (protocol::DesktopToRemote::Projection{
                .revision = 1, .state = "ready", .stage = "电脑端Tavren已就绪"}));
}

}  // namespace
}  // namespace kesu::device_agent::remote
