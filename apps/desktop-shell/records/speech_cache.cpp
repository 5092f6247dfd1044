#include "desktop-shell/records/speech_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "base/private_file.h"
#include "desktop-shell/records/descriptor.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// ".speech-verify-cache-" + process id + "-" + seconds + "-" + nanoseconds + ".tmp", from the
// wall clock (0 before the Unix epoch).
std::string temporary_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return ".speech-verify-cache-" + std::to_string(::getpid()) + "-" +
         std::to_string(nanos / 1'000'000'000) + "-" + std::to_string(nanos % 1'000'000'000) +
         ".tmp";
}

}  // namespace

std::expected<VerifyCacheFile, json::Error> decode_verify_cache(std::string_view bytes) {
  return json::read<VerifyCacheFile>(bytes);
}

std::expected<std::string, json::WriteError> encode_verify_cache(const VerifyCacheFile& cache) {
  return json::write(cache);
}

VerifyCacheFile load_verify_cache(const std::filesystem::path& path) {
  auto bytes = private_file::read_bounded(path, VerifyCacheFile::kMaxFileBytes);
  if (!bytes) return {};
  auto cache = decode_verify_cache(*bytes);
  if (!cache || cache->schema != kVerifyCacheSchema) return {};
  return *std::move(cache);
}

void speech_verify_cache(const std::filesystem::path& path, const AssetStamps& fresh) {
  static std::mutex saving;
  std::lock_guard lock(saving);

  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().native();
  if (folder.empty() || name.empty() || name == "." || name == "..") return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  // Everything below works relative to the folder opened once without following a link, so a
  // folder swapped for a link half-way cannot redirect the write.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok() || is_link_at(dir.get(), name)) return;

  VerifyCacheFile cache = load_verify_cache(path);
  for (const auto& [key, stamp] : fresh) cache.entries.insert_or_assign(key, stamp);
  while (cache.entries.size() > VerifyCacheFile::kMaxEntries) {
    cache.entries.erase(cache.entries.begin());
  }
  // A path that is not UTF-8 cannot be written; a text over the limit no later load would take.
  const auto encoded = encode_verify_cache(cache);
  if (!encoded || encoded->size() > VerifyCacheFile::kMaxFileBytes) return;
  const std::string& text = *encoded;

  const std::string temp = temporary_name();
  base::UniqueFd file(::openat(dir.get(), temp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.ok()) return;
  const bool written = detail::write_and_flush(file.get(), text) == 0 && file.close() == 0;
  if (!written || is_link_at(dir.get(), temp) || is_link_at(dir.get(), name) ||
      ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
  }
}

}  // namespace kesu::desktop_shell
