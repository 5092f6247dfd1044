// The speech assets' verification cache, "speech-verify-cache.json" in the data folder: for each
// asset file already hashed, its size, modification time and digest, so that an unchanged file
// is not hashed again on the next start. Also the record of one file of the built-in speech
// asset manifest (Asset).
//
//   VerifyCacheFile cache = load_verify_cache(cache_path);      // empty on any problem
//   ... hash what changed, collecting fresh stamps by canonical path ...
//   speech_verify_cache(cache_path, fresh);                      // merge and store; never fails
//
// The three records skip unknown members and refuse repeated ones. The cache file is compact
// JSON on one line, `entries` in ascending byte order of their paths, at most 256 of them (the
// greatest paths are kept); a file over 262,144 bytes, a symbolic link, or one whose schema is not
// "vaxo.speech-verify-cache.v1" reads as the empty cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

inline constexpr std::string_view kVerifyCacheSchema = "vaxo.speech-verify-cache.v1";

struct Asset {
  std::string path;  // relative to the speech folder, "/" separators
  std::uint64_t bytes = 0;
  std::string sha256;  // lowercase hexadecimal
  std::string role;

  bool operator==(const Asset&) const = default;
};

constexpr auto json_record(json::For<Asset>) {
  using T = Asset;
  return json::record<T>("Asset", json::field("path", &T::path), json::field("bytes", &T::bytes),
                         json::field("sha256", &T::sha256), json::field("role", &T::role))
      .ignore_unknown();
}

struct CachedAssetStamp {
  std::uint64_t bytes = 0;
  std::uint64_t mtime_secs = 0;  // since the Unix epoch
  std::uint32_t mtime_nanos = 0;
  std::string sha256;

  bool operator==(const CachedAssetStamp&) const = default;
};

constexpr auto json_record(json::For<CachedAssetStamp>) {
  using T = CachedAssetStamp;
  return json::record<T>("CachedAssetStamp", json::field("bytes", &T::bytes),
                         json::field("mtime_secs", &T::mtime_secs),
                         json::field("mtime_nanos", &T::mtime_nanos),
                         json::field("sha256", &T::sha256))
      .ignore_unknown();
}

// Stamps by canonical absolute path; a path given twice keeps its last stamp.
using AssetStamps = std::map<std::string, CachedAssetStamp>;

struct VerifyCacheFile {
  std::string schema{kVerifyCacheSchema};
  AssetStamps entries;

  bool operator==(const VerifyCacheFile&) const = default;

  static constexpr std::size_t kMaxFileBytes = 262144;
  static constexpr std::size_t kMaxEntries = 256;
};

constexpr auto json_record(json::For<VerifyCacheFile>) {
  using T = VerifyCacheFile;
  return json::record<T>("VerifyCacheFile", json::field("schema", &T::schema),
                         json::field("entries", &T::entries))
      .ignore_unknown();
}

// The cache from the file's bytes: the record's rules only (the schema is not checked).
[[nodiscard]] std::expected<VerifyCacheFile, json::Error> decode_verify_cache(
    std::string_view bytes);
// The file's whole text: compact, one line.
[[nodiscard]] std::expected<std::string, json::WriteError> encode_verify_cache(
    const VerifyCacheFile& cache);

// The cache stored at `path`, or the empty cache.
[[nodiscard]] VerifyCacheFile load_verify_cache(const std::filesystem::path& path);

// Merges `fresh` into the cache stored at `path` (a fresh stamp replaces the stored one of its
// path), keeps the 256 greatest paths and replaces the file through a new temporary file in its
// folder (created with missing parents). One save at a time in the process. It gives up, leaving
// the stored cache as it was, when the folder or the file is a symbolic link, when the text would
// pass 262,144 bytes, or on any failure; nothing is reported.
void speech_verify_cache(const std::filesystem::path& path, const AssetStamps& fresh);

}  // namespace kesu::desktop_shell
