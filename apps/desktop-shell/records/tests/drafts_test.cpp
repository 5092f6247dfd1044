#include "desktop-shell/records/drafts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
namespace kc = device_link::sealed::macos_keychain;
using kesu::testing::mode_of;
using kesu::testing::names_in;
using kesu::testing::read_bytes;

constexpr std::string_view kEndpoint = "https://service.example/v1";
constexpr std::string_view kDevice = "device/7.a";

class Drafts : public ::testing::Test {
 protected:
  std::expected<DraftStore, std::string> open(std::string_view endpoint = kEndpoint,
                                              std::string_view device = kDevice) {
    return open_draft_store(keychain_, profile_, endpoint, device);
  }
  static std::string loaded(const DraftStore& store) {
    auto draft = load_input_draft(store);
    if (!draft) return "error " + draft.error();
    return *draft ? "text " + std::string((*draft)->view()) : "none";
  }
  fs::path only_draft_file() const {
    auto names = names_in(drafts_);
    return names.size() == 1 ? drafts_ / names[0] : fs::path();
  }

  platform::keychain::MemoryKeychain keychain_;
  kesu::testing::ScratchDir scratch_{"kesu-drafts"};
  const fs::path profile_ = scratch_.root();
  const fs::path drafts_ = profile_ / "private-drafts";
};

TEST_F(Drafts, SavesAndLoadsThroughAPrivateSealedFile) {
  auto store = open();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(mode_of(drafts_), 0700u);
  EXPECT_EQ(loaded(*store), "none");

  ASSERT_TRUE(save_input_draft("你好", *store));
  EXPECT_EQ(loaded(*store), "text 你好");
  const fs::path file = only_draft_file();
  EXPECT_EQ(file, store->draft_file);
  EXPECT_EQ(mode_of(file), 0600u);

  // The envelope opens with the key store's drafts key and the drafts label, holding the binding
  // prefix and then the text.
  auto key = keychain_.copy_generic_password(kc::kDraftsKey.service, kc::kDraftsKey.account);
  ASSERT_TRUE(key && key->data.size() == 32);
  const std::string envelope = read_bytes(file);
  EXPECT_EQ(envelope.size(), store->binding_prefix.size() + 6 + 36);
  auto plain = device_link::sealed::unseal_with_key(
      key->data.span(), device_link::labels::bytes(device_link::labels::kDraftsRecord),
      {reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), store->binding_prefix + "你好");

  // An empty text is a draft of its own, not the absence of one.
  ASSERT_TRUE(save_input_draft("", *store));
  EXPECT_EQ(loaded(*store), "text ");
  EXPECT_EQ(names_in(drafts_).size(), 1u);  // replaced, no temporary file left

  // A second opening (the next run) uses the same key and file.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->draft_file, store->draft_file);
  EXPECT_EQ(loaded(*again), "text ");
}

TEST_F(Drafts, TheBindingNamesTheFileAndGuardsTheText) {
  const std::string prefix = draft_binding_prefix("e", "dev").value();
  EXPECT_EQ(prefix, std::string("VAXO-DRAFT-1\0\1\0\0\0e\3\0\0\0dev", 25));
  // FNV-1a 64 of those 25 bytes, computed independently.
  EXPECT_EQ(draft_file_name(prefix), "draft-1ff66e01ac4156fd.enc");
  EXPECT_EQ(draft_file_name(""), "draft-cbf29ce484222325.enc");

  auto mine = open();
  auto other = open("https://other.example", kDevice);
  ASSERT_TRUE(mine && other);
  EXPECT_NE(mine->draft_file, other->draft_file);
  ASSERT_TRUE(save_input_draft("mine", *mine));
  EXPECT_EQ(loaded(*other), "none");
  // Another binding's draft put under this binding's name does not read as this one's.
  ASSERT_TRUE(save_input_draft("theirs", *other));
  fs::rename(other->draft_file, mine->draft_file);
  EXPECT_EQ(loaded(*mine), "error draft_unavailable");
  EXPECT_EQ(mine->draft_file.filename(), draft_file_name(mine->binding_prefix));
}

TEST_F(Drafts, TextLimits) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string largest(kMaxDraftTextBytes, 'a');
  ASSERT_TRUE(save_input_draft(largest, *store));
  const std::string before = read_bytes(store->draft_file);
  EXPECT_FALSE(save_input_draft(largest + "a", *store));
  EXPECT_FALSE(save_input_draft(std::string("a\0b", 3), *store));
  EXPECT_EQ(read_bytes(store->draft_file), before);  // the previous draft stays
  EXPECT_EQ(names_in(drafts_).size(), 1u);
  EXPECT_EQ(loaded(*store), "text " + largest);
}

TEST_F(Drafts, BindingLimits) {
  const std::string largest(kMaxDraftBindingBytes, 'e');
  EXPECT_TRUE(open(largest, kDevice));
  EXPECT_TRUE(open(kEndpoint, largest));
  EXPECT_EQ(open(largest + "e", kDevice).error(), "draft_unavailable");
  EXPECT_EQ(open(kEndpoint, largest + "d").error(), "draft_unavailable");
  EXPECT_EQ(open(std::string("a\0b", 3), kDevice).error(), "draft_unavailable");
  EXPECT_EQ(open(kEndpoint, std::string("d\0", 2)).error(), "draft_unavailable");
}

TEST_F(Drafts, DamagedFilesReadAsUnavailableAndStay) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(save_input_draft("text", *store));
  std::string envelope = read_bytes(store->draft_file);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = envelope;
  flipped.back() ^= 1;
  const Case cases[] = {
      {"altered", flipped},
      {"35 bytes", envelope.substr(0, 35)},
      {"1,114,113 bytes", envelope + std::string(kMaxDraftFileBytes + 1 - envelope.size(), '\0')},
  };
  for (const auto& c : cases) {
    scratch_.write(store->draft_file.lexically_relative(profile_).native(), c.bytes);
    EXPECT_EQ(loaded(*store), "error draft_unavailable") << c.what;
    EXPECT_EQ(read_bytes(store->draft_file), c.bytes) << c.what;
  }

  // A sealed plaintext that is not UTF-8, or holds a NUL byte, after the right prefix.
  auto key = keychain_.copy_generic_password(kc::kDraftsKey.service, kc::kDraftsKey.account);
  ASSERT_TRUE(key);
  for (std::string text : {std::string("\xff"), std::string("a\0", 2)}) {
    const std::string plain = store->binding_prefix + text;
    auto sealed = device_link::sealed::seal_with_key(
        key->data.span(), device_link::labels::bytes(device_link::labels::kDraftsRecord),
        {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(sealed);
    scratch_.write(store->draft_file.lexically_relative(profile_).native(),
                   {reinterpret_cast<const char*>(sealed->data()), sealed->size()});
    EXPECT_EQ(loaded(*store), "error draft_unavailable");
  }
}

TEST_F(Drafts, FoldersAndFilesThatAreNotPrivateAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& profile, const fs::path& drafts, const fs::path& file);
  };
  const Case cases[] = {
      {"folder 0750", [](const fs::path&, const fs::path& d,
                         const fs::path&) { fs::permissions(d, fs::perms(0750)); }},
      {"folder of another user",
       [](const fs::path&, const fs::path& d, const fs::path&) {
         ASSERT_EQ(::chown(d.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       }},
      {"folder linked to a private folder",
       [](const fs::path& p, const fs::path& d, const fs::path&) {
         fs::rename(d, p / "real");
         fs::create_directory_symlink(p / "real", d);
       }},
      {"file 0640", [](const fs::path&, const fs::path&,
                       const fs::path& f) { fs::permissions(f, fs::perms(0640)); }},
      {"file linked to a valid draft",
       [](const fs::path&, const fs::path& d, const fs::path& f) {
         fs::rename(f, d / "real.enc");
         fs::create_symlink(d / "real.enc", f);
       }},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && std::string_view(c.what) == "folder of another user") continue;
    kesu::testing::ScratchDir scratch("kesu-drafts");
    const fs::path profile = scratch.root();
    const fs::path drafts = profile / "private-drafts";
    platform::keychain::MemoryKeychain keychain;
    auto store = open_draft_store(keychain, profile, kEndpoint, kDevice);
    ASSERT_TRUE(store);
    ASSERT_TRUE(save_input_draft("kept", *store));
    const std::string before = read_bytes(store->draft_file);

    c.spoil(profile, drafts, store->draft_file);
    // Turned so after opening: saving fails, loading says why.
    EXPECT_FALSE(save_input_draft("new", *store));
    EXPECT_EQ(loaded(*store), "error draft_security_unavailable");
    // Found so at opening: no store.
    auto reopened = open_draft_store(keychain, profile, kEndpoint, kDevice);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "draft_security_unavailable");
    EXPECT_EQ(read_bytes(store->draft_file), before);  // nothing lost or replaced
  }
}

TEST_F(Drafts, OpeningNeedsTheKeyAndTheProfileFolder) {
  keychain_.script_copy(-25308);
  EXPECT_EQ(open().error(), "draft_security_unavailable");
  EXPECT_FALSE(fs::exists(drafts_));

  // The profile folder is the caller's: only the drafts folder is created.
  EXPECT_EQ(open_draft_store(keychain_, profile_ / "missing", kEndpoint, kDevice).error(),
            "draft_security_unavailable");
  EXPECT_FALSE(fs::exists(profile_ / "missing"));
  EXPECT_EQ(open_draft_store(keychain_, "relative/profile", kEndpoint, kDevice).error(),
            "draft_security_unavailable");
  EXPECT_TRUE(open());
}

TEST(DraftPathChecks, ByKindOfEntry) {
  kesu::testing::ScratchDir scratch("kesu-drafts");
  const fs::path dir = scratch / "dir";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0700));
  const fs::path file = scratch.write("file", "");
  fs::permissions(file, fs::perms(0600));
  fs::create_symlink(file, scratch / "link");
  const fs::path setgid_dir = scratch / "setgid";
  fs::create_directory(setgid_dir);
  ::chmod(setgid_dir.c_str(), 02700);

  struct Case {
    fs::path path;
    bool path_ok, dir_ok, file_ok;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"relative", false, false, false},
      {fs::path(std::string("/tmp/a\0b", 8)), false, false, false},
      {scratch / "missing", true, false, false},
      {scratch / "link", false, false, false},
      {file / "below", false, false, false},  // a lookup that fails otherwise than missing
      {dir, true, true, false},
      {setgid_dir, true, true, false},  // special bits aside
      {file, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    EXPECT_EQ(check_draft_path(c.path).has_value(), c.path_ok);
    EXPECT_EQ(check_draft_dir(c.path).has_value(), c.dir_ok);
    EXPECT_EQ(check_draft_file(c.path).has_value(), c.file_ok);
    if (!c.path_ok) {
      EXPECT_EQ(check_draft_path(c.path).error(), "draft_security_unavailable");
    }
  }
}

}  // namespace
}  // namespace kesu::desktop_shell
