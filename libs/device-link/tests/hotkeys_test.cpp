// Hotkey settings: key table, validation, labels, the page's forms of a shortcut, the settings and
// status files on both sides, and the capture lock taken, probed and released while other
// processes (flock(1)) and threads hold it.
#include "device-link/hotkeys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"

namespace kesu::device_link::hotkeys {
namespace {

namespace fs = std::filesystem;

Shortcut shortcut(std::string key, bool ctrl = false, bool alt = false, bool shift = false,
                  bool win = false, bool enabled = true) {
  return Shortcut{enabled, ctrl, alt, shift, win, std::move(key)};
}

TEST(Hotkeys, KeyTable) {
  struct Case {
    const char* key;
    std::optional<std::uint32_t> vk;
    std::optional<std::uint16_t> mac;
  };
  const Case cases[] = {
      {"A", 65, 0},      {"B", 66, 11},           {"Z", 90, 6},        {"0", 48, 29},
      {"9", 57, 25},     {"F1", 112, 122},        {"F8", 119, 100},    {"F20", 131, 90},
      {"F21", 132, {}},  {"F24", 135, {}},        {"F08", 119, {}},    {"F+8", 119, {}},
      {"F0", {}, {}},    {"F25", {}, {}},         {"F", 70, 3},        {"F-1", {}, {}},
      {"F+", {}, {}},    {"F4294967297", {}, {}}, {"Space", 32, 49},   {"Escape", 27, 53},
      {"Pause", 19, {}}, {"ScrollLock", 145, {}}, {"Insert", 45, {}},  {"Delete", 46, 117},
      {"Home", 36, 115}, {"End", 35, 119},        {"PageUp", 33, 116}, {"PageDown", 34, 121},
      {"Left", 37, 123}, {"Up", 38, 126},         {"Right", 39, 124},  {"Down", 40, 125},
      {"f8", {}, {}},    {"a", {}, {}},           {"escape", {}, {}},  {"Enter", {}, {}},
      {"", {}, {}},      {"AB", {}, {}},          {" F8", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(virtual_key(c.key), c.vk) << c.key;
    EXPECT_EQ(macos_key_code(c.key), c.mac) << c.key;
  }
}

TEST(Hotkeys, Validation) {
  const Hotkeys d = Hotkeys::default_for_macos();
  auto with = [&](Shortcut pause, std::optional<Shortcut> stop = std::nullopt,
                  std::optional<Shortcut> orb = std::nullopt) {
    Hotkeys h = d;
    h.pause = std::move(pause);
    if (stop) h.stop = std::move(*stop);
    if (orb) h.orb_background = std::move(*orb);
    return h.validate();
  };
  struct Case {
    const char* what;
    std::expected<void, std::string> got;
    const char* code;  // nullptr: valid
  };
  const Case cases[] = {
      {"defaults", d.validate(), nullptr},
      {"P with shift only", with(shortcut("P", false, false, true)), "needs_ctrl_alt_or_win"},
      {"P with win", with(shortcut("P", false, false, false, true)), nullptr},
      {"Space alone", with(shortcut("Space")), "needs_ctrl_alt_or_win"},
      {"digit alone, disabled", with(shortcut("5", false, false, false, false, false)),
       "needs_ctrl_alt_or_win"},
      {"F8 alone", with(shortcut("F8")), nullptr},
      {"F21 alone", with(shortcut("F21")), nullptr},
      {"f9", with(shortcut("f9")), "unknown_key"},
      {"Enter, disabled", with(shortcut("Enter", true, false, false, false, false)), "unknown_key"},
      {"empty key", with(shortcut("")), "unknown_key"},
      {"pause fails before stop", with(shortcut("P"), shortcut("")), "needs_ctrl_alt_or_win"},
      {"F9 twice", with(shortcut("F9"), shortcut("F9")), "same_shortcut_twice"},
      {"F9 twice, one disabled",
       with(shortcut("F9"), shortcut("F9", false, false, false, false, false)), nullptr},
      {"pause equals orb", with(shortcut("B", true, true)), "same_shortcut_twice"},
      {"orb disabled",
       with(shortcut("B", true, true), std::nullopt,
            shortcut("B", true, true, false, false, false)),
       nullptr},
      {"shift tells apart", with(shortcut("F9"), shortcut("F9", false, false, true)), nullptr},
      {"unknown key beats duplicate", with(shortcut("F9"), shortcut("F9"), shortcut("x", true)),
       "unknown_key"},
  };
  for (const auto& c : cases) {
    if (c.code) {
      ASSERT_FALSE(c.got) << c.what;
      EXPECT_EQ(c.got.error(), c.code) << c.what;
    } else {
      EXPECT_TRUE(c.got) << c.what << ": " << (c.got ? "" : c.got.error());
    }
  }
}

TEST(Hotkeys, LabelsAndEventMatching) {
  const Hotkeys d = Hotkeys::default_for_macos();
  EXPECT_EQ(d.pause.label_for_macos(), "F8");
  EXPECT_EQ(d.stop.label_for_macos(), "Ctrl+Option+Escape");
  EXPECT_EQ(d.orb_background.label_for_macos(), "Ctrl+Option+B");
  EXPECT_EQ(shortcut("Space", true, true, true, true).label_for_macos(),
            "Ctrl+Option+Shift+Cmd+Space");
  EXPECT_EQ(shortcut("K", false, false, true, true, false).label_for_macos(), "Shift+Cmd+K");

  const std::uint64_t caps_lock = 0x10000;
  EXPECT_TRUE(
      d.stop.matches_macos_key_down(53, kMacosControlFlag | kMacosOptionFlag | caps_lock, false));
  EXPECT_FALSE(
      d.stop.matches_macos_key_down(53, kMacosControlFlag | kMacosOptionFlag, true));  // repeat
  EXPECT_FALSE(d.stop.matches_macos_key_down(
      53, kMacosControlFlag | kMacosOptionFlag | kMacosShiftFlag, false));
  EXPECT_FALSE(d.stop.matches_macos_key_down(53, kMacosControlFlag, false));
  EXPECT_TRUE(d.pause.matches_macos_key_down(100, 0, false));
  EXPECT_FALSE(shortcut("F21").matches_macos_key_down(0, 0, false));
}

class HotkeyFiles : public ::testing::Test {
 protected:
  void write(const fs::path& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string read(const fs::path& name) const { return kesu::testing::read_bytes(dir_ / name); }
  kesu::testing::ScratchDir scratch_{"hotkeys_test"};
  const fs::path dir_ = scratch_.root();
};

constexpr const char* kValid =
    R"({"revision":9,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":true,"key":"P"},)"
    R"("stop":{"key":"F9","enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false}})";

TEST_F(HotkeyFiles, LoadFallsBackToDefaultsOnAnyProblem) {
  const Hotkeys d = Hotkeys::default_for_macos();
  EXPECT_EQ(load(dir_), d);  // no file

  write("hotkeys.json", kValid);
  Hotkeys got = load(dir_);
  EXPECT_EQ(got.revision, 9u);
  EXPECT_EQ(got.pause, shortcut("P", false, false, false, true));
  EXPECT_EQ(got.stop, shortcut("F9"));
  EXPECT_EQ(got.orb_background, d.orb_background);  // absent: the default

  // Exactly 4096 bytes is read; 4097 is not.
  std::string padded =
      std::string(kValid) + std::string(kMaxSettingsBytes - std::string(kValid).size(), '\n');
  write("hotkeys.json", padded);
  EXPECT_EQ(load(dir_).revision, 9u);
  write("hotkeys.json", padded + " ");
  EXPECT_EQ(load(dir_), d);

  write("hotkeys.json",
        "[3,[true,false,false,false,true,\"P\"],[true,false,false,false,false,\"F9\"]]");
  EXPECT_EQ(load(dir_).revision, 3u);

  const std::string broken[] = {
      "",
      std::string(kValid).substr(0, std::string(kValid).size() - 1) + R"(,"extra":1})",
      R"({"revision":-1,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F9"}})",
      R"({"revision":1,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F9"},"orb_background":null})",
      R"({"revision":1,"pause":{"enabled":1,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F8"},"stop":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F9"}})",
      R"({"revision":1,"pause":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"key":"F8"},"stop":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F9"}})",
      // Valid JSON, but pause equals the default orb shortcut.
      R"({"revision":1,"pause":{"enabled":true,"ctrl":true,"alt":true,"shift":false,"win":false,"key":"B"},"stop":{"enabled":true,"ctrl":false,"alt":false,"shift":false,"win":false,"key":"F9"}})",
      std::string(kValid) + " x",
  };
  for (const auto& text : broken) {
    write("hotkeys.json", text);
    EXPECT_EQ(load(dir_), d) << text;
  }

  fs::remove(dir_ / "hotkeys.json");
  fs::create_directory(dir_ / "hotkeys.json");
  EXPECT_EQ(load(dir_), d);
  fs::remove(dir_ / "hotkeys.json");
  ASSERT_EQ(::mkfifo((dir_ / "hotkeys.json").c_str(), 0600), 0);
  EXPECT_EQ(load(dir_), d);  // returns at once instead of waiting for a writer
}

TEST_F(HotkeyFiles, SaveStatusWritesPrettyTextThroughTheTemporaryFile) {
  ASSERT_TRUE(
      save_status(dir_, {7, HotkeyState::Registered, HotkeyState::Unavailable, std::nullopt}));
  EXPECT_EQ(read("hotkeys-status.json"),
            "{\n  \"revision\": 7,\n  \"pause\": \"registered\",\n  \"stop\": \"unavailable\"\n}");
  ASSERT_TRUE(save_status(
      dir_, {8, HotkeyState::Disabled, HotkeyState::Registered, HotkeyState::Registered}));
  EXPECT_EQ(read("hotkeys-status.json"),
            "{\n  \"revision\": 8,\n  \"pause\": \"disabled\",\n  \"stop\": \"registered\",\n  "
            "\"orb_background\": \"registered\"\n}");
  EXPECT_EQ(kesu::testing::names_in(dir_), std::vector<std::string>{"hotkeys-status.json"});

  // The default creation mode: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "hotkeys-status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The shell reads it back, with the orb state absent or null.
  auto back = json::read<HotkeyStatus>(read("hotkeys-status.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->orb_background, HotkeyState::Registered);
  EXPECT_EQ(json::read<HotkeyStatus>(
                R"({"revision":1,"pause":"registered","stop":"disabled","orb_background":null})")
                .value()
                .orb_background,
            std::nullopt);
}

TEST_F(HotkeyFiles, SaveStatusWritesThroughNoOtherNameOfTheFolder) {
  ASSERT_TRUE(
      save_status(dir_, {1, HotkeyState::Registered, HotkeyState::Registered, std::nullopt}));
  // A link or a FIFO under a name a temporary file might have is never written through.
  write("victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "hotkeys-status.json.tmp");
  ASSERT_EQ(::mkfifo((dir_ / ".hotkeys-status.json.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(
      save_status(dir_, {2, HotkeyState::Disabled, HotkeyState::Disabled, std::nullopt}));
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir_ / "hotkeys-status.json.tmp"));
  EXPECT_EQ(json::read<HotkeyStatus>(read("hotkeys-status.json")).value().revision, 2u);

  EXPECT_EQ(
      save_status(dir_ / "missing", {2, HotkeyState::Disabled, HotkeyState::Disabled, std::nullopt})
          .error(),
      "write_failed");
}

// flock(1) holding the lock file in its own process group until the test ends it.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // -o: only flock itself holds the lock, so it is free once the waited-for process is gone
      // (the shell it runs may outlive it by a moment).
      ::execlp("flock", "flock", "-o", file.c_str(), "sh", "-c", "echo locked; exec sleep 30",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[16] = {};
    locked_ =
        pid_ > 0 && ::read(out[0], buf, sizeof buf) > 0 && std::string(buf).starts_with("locked");
    ::close(out[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(ShortcutPageForms, ToJsonSortsKeysAndReadsBackThroughContent) {
  const Shortcut s = shortcut("Space", true, false, true, false, false);
  json::FreeValue view = {{"pause", "stale"}, {"stop", 1}};
  Shortcut::to_json(view, "pause", s);  // replaces the member of that name
  EXPECT_EQ(view.dump(),
            R"({"pause":{"alt":false,"ctrl":true,"enabled":false,"key":"Space","shift":true,)"
            R"("win":false},"stop":1})");

  json::Content content;
  const std::string text = view["pause"].dump();
  auto root = json::read_content(text, content);
  ASSERT_TRUE(root);
  EXPECT_EQ(Shortcut::deserialize_content(content, *root), s);

  EXPECT_EQ(hotkey_state_to_json(HotkeyState::Registered), "registered");
  EXPECT_EQ(hotkey_state_to_json(HotkeyState::Disabled), "disabled");
  EXPECT_EQ(hotkey_state_to_json(HotkeyState::Unavailable), "unavailable");
}

constexpr const char* kSavedText = R"({
  "revision": 12,
  "pause": {
    "enabled": true,
    "ctrl": false,
    "alt": false,
    "shift": false,
    "win": true,
    "key": "P"
  },
  "stop": {
    "enabled": false,
    "ctrl": true,
    "alt": true,
    "shift": false,
    "win": false,
    "key": "Escape"
  },
  "orb_background": {
    "enabled": true,
    "ctrl": true,
    "alt": true,
    "shift": false,
    "win": false,
    "key": "B"
  }
})";

TEST_F(HotkeyFiles, SaveWritesThePrettyTextTheAgentLoads) {
  Hotkeys settings;
  settings.revision = 12;
  settings.pause = shortcut("P", false, false, false, true);
  settings.stop.enabled = false;
  ASSERT_TRUE(save(dir_, settings));
  EXPECT_EQ(read("hotkeys.json"), kSavedText);
  EXPECT_EQ(load(dir_), settings);
  EXPECT_EQ(kesu::testing::names_in(dir_), std::vector<std::string>{"hotkeys.json"});
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(kesu::testing::mode_of(dir_ / "hotkeys.json"), 0666 & ~mask);

}

TEST_F(HotkeyFiles, SaveFailuresLeaveTheSettingsFileAlone) {
  ASSERT_TRUE(save(dir_, Hotkeys{}));
  const std::string before = read("hotkeys.json");

  Hotkeys unknown;
  unknown.orb_background.key = "Enter";
  Hotkeys chord;
  chord.pause = shortcut("Q");
  Hotkeys twice;
  twice.stop = twice.pause;
  const std::pair<const Hotkeys*, const char*> invalid[] = {{&unknown, "unknown_key"},
                                                            {&chord, "needs_ctrl_alt_or_win"},
                                                            {&twice, "same_shortcut_twice"}};
  for (const auto& [settings, code] : invalid) {
    auto saved = save(dir_, *settings);
    ASSERT_FALSE(saved) << code;
    EXPECT_EQ(saved.error(), code);
  }
  EXPECT_EQ(kesu::testing::names_in(dir_), std::vector<std::string>{"hotkeys.json"});

  // Never through a link planted under the old temporary name.
  write("victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "hotkeys.json.tmp");
  ASSERT_TRUE(save(dir_, Hotkeys{}));
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_EQ(read("hotkeys.json"), before);
  EXPECT_EQ(save(dir_ / "missing", Hotkeys{}).error(), "write_failed");

  // A key that is not UTF-8 has no text (validation refuses such a key before that).
  Hotkeys bad;
  bad.pause.key = "\xff";
  EXPECT_EQ(settings_text(bad).error(), "encode_failed");
}

TEST_F(HotkeyFiles, LoadStatusReadsTheAgentsStatusOrNothing) {
  using S = HotkeyState;
  struct Case {
    std::string text;
    std::optional<HotkeyStatus> expected;
  };
  const std::string three = R"({"revision":3,"pause":"registered","stop":"unavailable"})";
  const Case cases[] = {
      {three, HotkeyStatus{3, S::Registered, S::Unavailable, std::nullopt}},
      {R"({"stop":"disabled","orb_background":null,"revision":4,"pause":"registered"})",
       HotkeyStatus{4, S::Registered, S::Disabled, std::nullopt}},
      {R"({"revision":3,"pause":{"disabled":null},"stop":"registered","orb_background":"registered"})",
       HotkeyStatus{3, S::Disabled, S::Registered, S::Registered}},
      {R"([5,"disabled","registered"])", HotkeyStatus{5, S::Disabled, S::Registered, std::nullopt}},
      {R"([5,"disabled","registered","unavailable"])",
       HotkeyStatus{5, S::Disabled, S::Registered, S::Unavailable}},
      {three + std::string(4096 - three.size(), ' '),
       HotkeyStatus{3, S::Registered, S::Unavailable, std::nullopt}},
      {three + std::string(4097 - three.size(), ' '), std::nullopt},
      {R"({"revision":3,"pause":"registered","stop":"unavailable","extra":1})", std::nullopt},
      {R"({"revision":3,"pause":"registered","pause":"registered","stop":"disabled"})",
       std::nullopt},
      {R"({"revision":3,"pause":"on","stop":"disabled"})", std::nullopt},
      {R"({"revision":-3,"pause":"registered","stop":"disabled"})", std::nullopt},
      {R"({"revision":3,"pause":"registered"})", std::nullopt},
      {three + "{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write("hotkeys-status.json", c.text);
    EXPECT_EQ(load_status(dir_), c.expected) << c.text;
  }
  fs::remove(dir_ / "hotkeys-status.json");
  EXPECT_EQ(load_status(dir_), std::nullopt);
  fs::create_directory(dir_ / "hotkeys-status.json");
  EXPECT_EQ(load_status(dir_), std::nullopt);
}

TEST_F(HotkeyFiles, CaptureLockIsExclusiveAndRemovedOnRelease) {
  const fs::path lock = dir_ / "hotkeys-capture.lock";
  {
    auto guard = acquire_capture_lock(dir_);
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_EQ(guard->path(), lock);
    EXPECT_EQ(kesu::testing::mode_of(lock), 0600u);
    // A second open, even in this process, is refused at once; the agent's probe sees it held.
    auto second = acquire_capture_lock(dir_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (CaptureLockError{CaptureLockError::Kind::Os, EWOULDBLOCK}));
    EXPECT_EQ(second.error().text(), "Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(capture_held(dir_));
    EXPECT_TRUE(fs::exists(lock));
  }
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(capture_held(dir_));

  // A file put in the lock's place while it is held is not the guard's to remove.
  {
    auto guard = acquire_capture_lock(dir_);
    ASSERT_TRUE(guard);
    write("other", "someone else's");
    fs::rename(dir_ / "other", lock);
  }
  EXPECT_EQ(read("hotkeys-capture.lock"), "someone else's");

  // An existing lock file keeps its content and is taken.
  {
    auto guard = acquire_capture_lock(dir_);
    ASSERT_TRUE(guard);
    EXPECT_EQ(read("hotkeys-capture.lock"), "someone else's");
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(HotkeyFiles, CaptureLockRefusesWhatIsNotItsOwn) {
  using Kind = CaptureLockError::Kind;
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  EXPECT_EQ(acquire_capture_lock(dir_ / "linked").error(), CaptureLockError{Kind::NotADirectory});
  EXPECT_EQ(CaptureLockError{Kind::NotADirectory}.text(),
            "hotkeys directory must be a regular directory");
  write("plain", "");
  EXPECT_EQ(acquire_capture_lock(dir_ / "plain").error(), CaptureLockError{Kind::NotADirectory});
  EXPECT_EQ(acquire_capture_lock(dir_ / "missing").error(), (CaptureLockError{Kind::Os, ENOENT}));
  EXPECT_EQ(CaptureLockError{Kind::PathRaced}.text(), "capture lock path raced during creation");

  // A symbolic link in the lock's place is not followed, and stays.
  write("target", "");
  fs::create_symlink(dir_ / "target", dir_ / "real" / "hotkeys-capture.lock");
  EXPECT_EQ(acquire_capture_lock(dir_ / "real").error(), (CaptureLockError{Kind::Os, ELOOP}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "real" / "hotkeys-capture.lock"));
}

// Takers racing: each release removes the file under the lock, so a taker that opened the
// file just before that removal wins a lock on a file nobody else can see any more. Without the
// inode comparison both would believe they hold the capture lock.
TEST_F(HotkeyFiles, CaptureLockHasOneHolderWhileTakersRaceReleases) {
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> taken{0};
  auto taker = [&] {
    for (int i = 0; i < 2000; ++i) {
      auto guard = acquire_capture_lock(dir_);
      if (!guard) continue;  // held by another taker (or raced eight times)
      if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
      taken.fetch_add(1);
      std::this_thread::yield();
      holders.fetch_sub(1);
    }
  };
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) takers.emplace_back(taker);
  for (auto& t : takers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "hotkeys-capture.lock"));
}

TEST_F(HotkeyFiles, CaptureLockHeldByAnotherProcess) {
  const fs::path lock = dir_ / "hotkeys-capture.lock";
  EXPECT_FALSE(capture_held(dir_));  // missing

  {
    LockHolder holder(lock);
    ASSERT_TRUE(holder.locked()) << "flock(1) from util-linux is needed";
    EXPECT_TRUE(capture_held(dir_));
    EXPECT_TRUE(capture_held(dir_));
    EXPECT_TRUE(fs::exists(lock));  // left alone while held
  }

  // The holder is gone: a leftover, removed by the probe.
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_FALSE(capture_held(dir_));
  EXPECT_FALSE(fs::exists(lock));

  // While flock(1) holds it, taking the lock fails at once with the would-block error; once the
  // holder is gone it is taken.
  {
    LockHolder holder(lock);
    ASSERT_TRUE(holder.locked());
    auto refused = acquire_capture_lock(dir_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Resource temporarily unavailable (os error 11)");
  }
  EXPECT_TRUE(acquire_capture_lock(dir_));

  // A symbolic link named like the lock is not followed, and stays.
  write("target.lock", "");
  fs::create_symlink(dir_ / "target.lock", lock);
  EXPECT_FALSE(capture_held(dir_));
  EXPECT_TRUE(fs::is_symlink(lock));
  EXPECT_TRUE(fs::exists(dir_ / "target.lock"));
}

}  // namespace
}  // namespace kesu::device_link::hotkeys
