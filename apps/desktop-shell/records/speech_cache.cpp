#include "desktop-shell/records/speech_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/private_file.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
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

  // Unnamed until it is renamed over the cache (atomic_file.h): a crash leaves no copy.
  auto pending = base::atomic_file::PendingFile::create(dir.get(), name, 0666,
                                                        base::atomic_file::Permissions::less_umask);
  if (!pending || !pending->write(text) || is_link_at(dir.get(), name)) return;
  (void)pending->commit();
}

}  // namespace kesu::desktop_shell
