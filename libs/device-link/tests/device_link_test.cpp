#include "device-link/device_link.h"

#include <gtest/gtest.h>

namespace kesu::device_link {
namespace {

TEST(SessionIdentity, EachPartIsOneTo128IdentifierCharacters) {
  const std::string longest = "tenant/a:b_c-1.2" + std::string(112, 'x');
  ASSERT_EQ(longest.size(), 128u);
  EXPECT_TRUE((SessionIdentity{longest, longest, longest, longest}.validate()));
  EXPECT_TRUE((SessionIdentity{"t", "d", "s", "c"}.validate()));

  const SessionIdentity good{"t", "d", "s", "c"};
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"),
                                 std::string("a\n"), std::string("é"), std::string("a@b")}) {
    for (int part = 0; part < 4; ++part) {
      SessionIdentity id = good;
      std::string* fields[] = {&id.tenant_id, &id.device_id, &id.session_id, &id.client_clock_id};
      *fields[part] = bad;
      EXPECT_FALSE(id.validate()) << "part " << part << " holding '" << bad << "'";
    }
  }
}

TEST(SecretToken, AcceptsOnlyOneTo8192VisibleAsciiBytes) {
  std::string all_visible;
  for (char c = '!'; c <= '~'; ++c) all_visible.push_back(c);
  EXPECT_TRUE(SecretToken::create(std::string(all_visible)));
  EXPECT_TRUE(SecretToken::create(std::string(8192, 'k')));
  for (const std::string& bad :
       {std::string(), std::string(8193, 'k'), std::string("ab cd"), std::string("abc\n"),
        std::string("a\x7f"), std::string("tök"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(SecretToken::create(std::string(bad))) << bad.size() << " bytes";
  }
  auto token = SecretToken::create(std::string("s3cr3t-T0ken"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expose(), "s3cr3t-T0ken");
}

TEST(SecretToken, WipesTheCallersTextWhetherAcceptedOrRefused) {
  for (const std::string& given : {std::string(64, 'a'), std::string(63, 'a') + " ",
                                   std::string("short"), std::string("sh rt")}) {
    std::string text = given;
    auto token = SecretToken::create(std::move(text));
    EXPECT_EQ(token.has_value(), given.find(' ') == std::string::npos);
    // create() takes the text over by reference: the caller's buffer is left empty and zeroed.
    ASSERT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move)
    for (std::size_t i = 0; i < text.capacity(); ++i) ASSERT_EQ(text.data()[i], '\0') << i;
  }
}

TEST(DeviceCapabilities, AnnouncesTheFixedValues) {
  const auto caps = DeviceCapabilities::macos_native();
  EXPECT_EQ(caps.platform, "macos");
  EXPECT_EQ(caps.architecture, "x86_64");
  EXPECT_EQ(caps.client_version, "0.4.32");
  EXPECT_TRUE(caps.rgba_frames);
  EXPECT_TRUE(caps.mechanical_input);
  EXPECT_TRUE(caps.native_temporal_capture);
}

TEST(ScopedSourceId, HashesTheCompactJsonArrayOfTheFiveTexts) {
  // Expected digests come from an independent JSON writer (Python's json.dumps, compact, UTF-8).
  EXPECT_EQ(scoped_source_id({"t", "d", "s", "c"}, "src"),
            "device:c88c4274396e34ee5baac6ef942246303fc16cd9121ecb5767062db8229ec75e");
  EXPECT_EQ(scoped_source_id({"tenant/a:b_c-1.2", "dev", "sess", "clk"},
                             "display:1 \"main\"\\\n\t\x01\x1f\x7f \xc3\xa9"),
            "device:291ee1d5295a4023affe7e9b7bf2d1d045b99cfb1533cd63e6dabdbf88a74206");
}

TEST(ScopedSourceId, IsStableAndSeparatesSourcesAndSessions) {
  const SessionIdentity id{"t", "d", "s", "c"};
  const std::string a = scoped_source_id(id, "display-1").value_or("");
  EXPECT_EQ(a, scoped_source_id(id, "display-1"));
  EXPECT_EQ(a.size(), 71u);
  EXPECT_EQ(a.substr(0, 7), "device:");
  EXPECT_NE(a, scoped_source_id(id, "display-2"));
  EXPECT_NE(a, scoped_source_id({"t", "d", "s2", "c"}, "display-1"));
  // The JSON array keeps the parts apart: moving a character across a boundary changes the id.
  EXPECT_NE(scoped_source_id({"ab", "c", "s", "c"}, "k"),
            scoped_source_id({"a", "bc", "s", "c"}, "k"));
  // A key that is not UTF-8 has no JSON text, so no source id.
  EXPECT_EQ(scoped_source_id(id, "display-\xff").error(), "source_key_not_utf8");
}

}  // namespace
}  // namespace kesu::device_link
