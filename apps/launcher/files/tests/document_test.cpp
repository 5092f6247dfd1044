// Launcher documents: read by the strict reader, written compact with keys in byte order.
#include "launcher/files/document.h"

#include <gtest/gtest.h>

namespace kesu::launcher {
namespace {

std::string written(const Document& d) {
  auto text = write_document(d);
  return text ? std::string(text->view()) : "refused";
}

TEST(Document, RoundTripsCompactWithKeysInByteOrder) {
  const std::string cases[][2] = {
      {R"( { "b" : 1 , "a" : [ true , null , -2 , 1.5 ] } )", R"({"a":[true,null,-2,1.5],"b":1})"},
      // Non-ASCII keys sort after every ASCII key, by their bytes.
      {R"({"é":1,"z":2,"Z":3,"":4})", R"({"":4,"Z":3,"z":2,"é":1})"},
      // A repeated key keeps its last value.
      {R"({"k":1,"k":{"x":2}})", R"({"k":{"x":2}})"},
      {R"(18446744073709551615)", "18446744073709551615"},
      {R"(-9223372036854775808)", "-9223372036854775808"},
      {R"(1e2)", "100.0"},
      // Only the quotation mark, the backslash and control characters are escaped.
      {R"("\u00e9\/\"\\\u0001\n")", "\"é/\\\"\\\\\\u0001\\n\""},
  };
  for (const auto& [in, out] : cases) {
    auto doc = parse_document(in);
    ASSERT_TRUE(doc) << in << ": " << doc.error().message;
    EXPECT_EQ(written(*doc), out) << in;
  }
}

TEST(Document, ReaderRefusesWithoutQuotingTheInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"token":"s3cret)", "EOF while parsing a string at line 1 column 16"},
      {R"({"token":"s3cret"} x)", "trailing characters at line 1 column 20"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& [in, message] : cases) {
    auto doc = parse_document(in);
    ASSERT_FALSE(doc) << in;
    EXPECT_EQ(doc.error().message, message);
  }
  EXPECT_FALSE(parse_document(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(parse_document(std::string(127, '[') + std::string(127, ']')));
}

TEST(Document, ARepeatedKeyKeepsItsLastValueUnlessRefused) {
  const std::string_view text = R"({"a":1,"b":[{"c":1,"d":0,"c":2}]})";
  EXPECT_EQ(write_document(parse_document(text).value())->view(), R"({"a":1,"b":[{"c":2,"d":0}]})");
  const auto refused = parse_document(text, RepeatedKeys::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate field `c`");
  EXPECT_TRUE(parse_document(R"({"a":{"a":1},"b":{"a":2}})", RepeatedKeys::refuse));
}

TEST(Document, WriterRefusesTextThatIsNotUtf8) {
  Document d = Document::object();
  d["ok"] = "text";
  d[WipedText("\xff")] = 1;
  EXPECT_EQ(write_document(d).error(), base::json::WriteError::InvalidUtf8);
}

}  // namespace
}  // namespace kesu::launcher
