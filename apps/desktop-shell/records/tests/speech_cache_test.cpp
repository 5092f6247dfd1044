#include "desktop-shell/records/speech_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "desktop-shell/records/tests/shown.h"
#include "desktop-shell/records/tests/temp_folder.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;
using testing::Output;

CachedAssetStamp stamp(std::uint64_t bytes) {
  return {bytes, 1700000000, 999999999, "ab12"};
}

TEST(SpeechCache, ReadsByTheRecordsRules) {
  const Case cases[] = {
      {"asset",
       R"({"path":"asr/tokens.txt","bytes":58806,"sha256":"00","role":"token_table","x":[1]})",
       R"({"path":"asr/tokens.txt","bytes":58806,"sha256":"00","role":"token_table"})"},
      {"asset", R"({"path":"p","bytes":1,"sha256":"s"})",
       "refused: missing field `role` at line 1 column 35"},
      {"asset", R"(["p",1,"s"])",
       "refused: invalid length 3, expected struct Asset with 4 elements at line 1 column 11"},
      {"asset", R"({"path":"p","path":"p"})",
       "refused: duplicate field `path` at line 1 column 18"},
      {"cached-asset-stamp",
       R"({"sha256":"s","mtime_nanos":4294967295,"mtime_secs":0,"bytes":0,"note":null})",
       R"({"bytes":0,"mtime_secs":0,"mtime_nanos":4294967295,"sha256":"s"})"},
      {"cached-asset-stamp", R"([1,2,3,"s"])",
       R"({"bytes":1,"mtime_secs":2,"mtime_nanos":3,"sha256":"s"})", Output::written},
      {"cached-asset-stamp", R"({"bytes":0,"mtime_secs":0,"mtime_nanos":4294967296,"sha256":"s"})",
       "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {"cached-asset-stamp", R"({"bytes":-1,"mtime_secs":0,"mtime_nanos":0,"sha256":"s"})",
       "refused: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"verify-cache-file", R"({"comment":"x","schema":"other","entries":{}})",
       R"({"schema":"other","entries":{}})"},
      {"verify-cache-file", R"({"schema":"s","entries":[]})",
       "refused: invalid type: sequence, expected a map at line 1 column 24"},
      {"verify-cache-file",
       R"({"schema":"s","entries":{"/b":[1,1,1,"x"],"/a":[2,2,2,"y"],"/b":[3,3,3,"z"]}})",
       R"({"schema":"s","entries":{"/a":{"bytes":2,"mtime_secs":2,"mtime_nanos":2,"sha256":"y"},)"
       R"("/b":{"bytes":3,"mtime_secs":3,"mtime_nanos":3,"sha256":"z"}}})",
       Output::written},
      {"verify-cache-file", R"(["s"])",
       "refused: invalid length 1, expected struct VerifyCacheFile with 2 elements at line 1 "
       "column 5"},
      {"verify-cache-file", "7",
       "refused: invalid type: integer `7`, expected struct VerifyCacheFile at line 1 column 1"},
  };
  testing::expect_shown(cases);
}

class SpeechCacheFolder : public testing::TempFolder {
 protected:
  std::filesystem::path cache() const { return dir_ / "Vaxo2" / "speech-verify-cache.json"; }
};

TEST_F(SpeechCacheFolder, LoadGivesTheEmptyCacheOnAnyProblem) {
  const VerifyCacheFile empty;
  EXPECT_EQ(encode_verify_cache(empty), R"({"schema":"vaxo.speech-verify-cache.v1","entries":{}})");
  EXPECT_EQ(load_verify_cache(cache()), empty);

  VerifyCacheFile one;
  one.entries["/a"] = stamp(1);
  const std::string text = encode_verify_cache(one).value();
  const std::string texts[] = {
      R"({"schema":"vaxo.speech-verify-cache.v2","entries":{}})",
      R"({"schema":"vaxo.speech-verify-cache.v1","entries":[]})",
      R"({"schema":"vaxo.speech-verify-cache.v1"})",
      R"({"schema":"vaxo.speech-verify-cache.v1","entries":{"/a":{"bytes":1}}})",
  };
  for (const auto& t : texts) {
    put(cache(), t);
    EXPECT_EQ(load_verify_cache(cache()), empty) << t;
  }
  put(cache(), text, VerifyCacheFile::kMaxFileBytes);
  EXPECT_EQ(load_verify_cache(cache()), one);
  put(cache(), text, VerifyCacheFile::kMaxFileBytes + 1);
  EXPECT_EQ(load_verify_cache(cache()), empty);
}

TEST_F(SpeechCacheFolder, SaveMergesKeepsTheGreatestPathsAndWritesOneLine) {
  AssetStamps first;
  for (int i = 0; i < 200; ++i) first["/p" + std::to_string(1000 + i)] = stamp(1);
  speech_verify_cache(cache(), first);  // the folder is made
  EXPECT_EQ(load_verify_cache(cache()).entries, first);

  // 100 new paths and one replaced stamp: 300 in all, the 44 smallest go.
  AssetStamps second;
  for (int i = 200; i < 300; ++i) second["/p" + std::to_string(1000 + i)] = stamp(2);
  second["/p1100"] = stamp(3);
  speech_verify_cache(cache(), second);

  const VerifyCacheFile stored = load_verify_cache(cache());
  ASSERT_EQ(stored.entries.size(), 256u);
  EXPECT_EQ(stored.entries.begin()->first, "/p1044");
  EXPECT_EQ(stored.entries.rbegin()->first, "/p1299");
  EXPECT_EQ(stored.entries.at("/p1100"), stamp(3));
  const std::string text = contents(cache());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, encode_verify_cache(stored));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SpeechCacheFolder, SaveGivesUpRatherThanWriteThroughALinkOrTooMuch) {
  put("target", "target");
  std::filesystem::create_directories(cache().parent_path());
  std::filesystem::create_symlink(dir_ / "target", cache());
  EXPECT_EQ(load_verify_cache(cache()), VerifyCacheFile{});
  speech_verify_cache(cache(), {{"/a", stamp(1)}});
  EXPECT_EQ(contents(dir_ / "target"), "target");
  EXPECT_TRUE(std::filesystem::is_symlink(cache()));

  // A linked folder.
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linked");
  speech_verify_cache(dir_ / "linked" / "speech-verify-cache.json", {{"/a", stamp(1)}});
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "real"));

  // A cache no later load would read is not written.
  const auto path = dir_ / "big" / "speech-verify-cache.json";
  speech_verify_cache(path, {{"/small", stamp(1)}});
  AssetStamps huge;
  for (int i = 0; i < 256; ++i) huge["/" + std::to_string(i) + std::string(1100, 'x')] = stamp(1);
  speech_verify_cache(path, huge);
  EXPECT_EQ(load_verify_cache(path).entries.size(), 1u);
}

TEST_F(SpeechCacheFolder, SavesFromManyThreadsKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        speech_verify_cache(cache(),
                            {{"/t" + std::to_string(t) + "/" + std::to_string(i), stamp(1)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_verify_cache(cache()).entries.size(), 80u);
}

}  // namespace
}  // namespace kesu::desktop_shell
