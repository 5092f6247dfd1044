// Hotkey settings: key table, validation, labels, the settings and status files, and the capture
// lock probed while a second process (flock(1)) holds it.
#include "device-link/hotkeys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
  EXPECT_FALSE(fs::exists(dir_ / "hotkeys-status.json.tmp"));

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

TEST_F(HotkeyFiles, SaveStatusRefusesALinkOrFifoInPlaceOfTheTemporaryFile) {
  ASSERT_TRUE(
      save_status(dir_, {1, HotkeyState::Registered, HotkeyState::Registered, std::nullopt}));
  const std::string before = read("hotkeys-status.json");
  write("victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "hotkeys-status.json.tmp");
  auto saved = save_status(dir_, {2, HotkeyState::Disabled, HotkeyState::Disabled, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "write_failed");
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_EQ(read("hotkeys-status.json"), before);

  fs::remove(dir_ / "hotkeys-status.json.tmp");
  ASSERT_EQ(::mkfifo((dir_ / "hotkeys-status.json.tmp").c_str(), 0600), 0);
  EXPECT_EQ(
      save_status(dir_, {2, HotkeyState::Disabled, HotkeyState::Disabled, std::nullopt}).error(),
      "write_failed");
  EXPECT_EQ(read("hotkeys-status.json"), before);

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

  // A symbolic link named like the lock is not followed, and stays.
  write("target.lock", "");
  fs::create_symlink(dir_ / "target.lock", lock);
  EXPECT_FALSE(capture_held(dir_));
  EXPECT_TRUE(fs::is_symlink(lock));
  EXPECT_TRUE(fs::exists(dir_ / "target.lock"));
}

}  // namespace
}  // namespace kesu::device_link::hotkeys
