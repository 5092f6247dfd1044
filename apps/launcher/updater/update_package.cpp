#include "launcher/updater/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/text.h"
#include "launcher/control/shared_client.h"
#include "launcher/files/private_files.h"
#include "launcher/updater/update_failure.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::string_view kNetworkUnavailable = "update_network_unavailable";
constexpr std::string_view kCancelled = "update_cancelled";
constexpr std::string_view kReparseRefused = "update_reparse_refused";
constexpr std::string_view kLocalFileFailed = "update_local_file_operation_failed";
constexpr std::string_view kPayloadMismatch = "update_installed_payload_mismatch";
constexpr std::string_view kCodesignFailed = "update_codesign_verify_failed";
// How much of a download is written before its write-back to the disk is started.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

// The digest of the regular file at the path; without following a link there when asked. None
// when it cannot be opened or read or is not a regular file.
std::optional<std::string> file_digest(const fs::path& path, bool follow_link) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below anyway).
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  base::UniqueFd file(::open(path.c_str(), flags));
  struct stat st {};
  if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique<std::uint8_t[]>(kPackagePieceBytes);
  base::sha256::Hasher hasher;
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.get(), kPackagePieceBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.update({buffer.get(), static_cast<std::size_t>(n)});
  }
  const auto digest = hasher.finish();
  if (!digest) return std::nullopt;
  return base::hex::encode(*digest);
}

// Steps 7 and 8 of a download: the answer's status, announced length and content range.
std::expected<void, std::string> check_head(const HttpResponse& head,
                                            std::optional<std::uint64_t> length,
                                            std::uint64_t offset, std::uint64_t expected) {
  const Failure refused(std::string("update_http_or_length_refused"));
  if (head.status != (offset > 0 ? 206u : 200u)) return refused;
  if (length && *length > expected - offset) return refused;
  if (offset == 0) return {};
  const auto range = head.header("content-range");
  if (!range) return fail("update_range_response_invalid");
  for (const char c : *range) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return fail("update_range_response_invalid");
  }
  if (*range != fmt::format("bytes {}-{}/{}", offset, expected - 1, expected)) {
    return fail("update_range_response_invalid");
  }
  return {};
}

// Step 9: the partial file, checked by its descriptor, positioned at the offset.
std::expected<base::UniqueFd, std::string> open_partial(const fs::path& partial,
                                                        std::uint64_t offset) {
  if (offset == 0) {
    ::unlink(partial.c_str());  // a failure shows in the exclusive creation
    base::UniqueFd file(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) return fail(kLocalFileFailed);
    return file;
  }
  // O_NONBLOCK: a FIFO put there since the look fails instead of waiting for a reader.
  base::UniqueFd file(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file.ok() || ::fstat(file.get(), &st) != 0) return fail(kLocalFileFailed);
  if (!S_ISREG(st.st_mode)) return fail(kReparseRefused);
  if (static_cast<std::uint64_t>(st.st_size) != offset) return fail("update_partial_size_changed");
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(kLocalFileFailed);
  return file;
}

// A relative link target that stays inside its top folder: only leading ".." pieces, no more of
// them than the depth of the link's own folder below that top folder. With every link so
// bound, a path through links cannot leave the top folder either.
bool link_stays_inside(const fs::path& target, std::size_t depth) {
  const std::string& text = target.native();
  if (text.empty() || text.front() == '/') return false;
  std::size_t ups = 0;
  bool named = false;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (named || ++ups > depth) return false;
    } else {
      named = true;
    }
  }
  return true;
}

// Every entry below the destination: folders, regular files and links that stay inside.
std::expected<void, std::string> check_unpacked(const fs::path& destination) {
  std::error_code ec;
  fs::recursive_directory_iterator it(destination, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) || fs::is_regular_file(status)) continue;
    if (!fs::is_symlink(status)) return fail(kReparseRefused);  // a device, FIFO or socket
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) break;
    // A link inside a top folder answers to that folder; one at the top, to the destination.
    const std::size_t depth = it.depth() == 0 ? 0 : static_cast<std::size_t>(it.depth()) - 1;
    if (!link_stays_inside(target, depth)) return fail(kReparseRefused);
  }
  if (ec) return fail(kLocalFileFailed);
  return {};
}

bool is_zip_archive(const fs::path& archive) {
  base::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<char, 4> magic{};
  if (::pread(file.get(), magic.data(), magic.size(), 0) != 4) return false;
  const std::string_view head(magic.data(), magic.size());
  return head == std::string_view("PK\x03\x04", 4) || head == std::string_view("PK\x05\x06", 4);
}

}  // namespace

std::expected<std::uint64_t, std::string> download_update_package(std::string_view url,
                                                                  std::uint64_t expected_bytes,
                                                                  const fs::path& partial,
                                                                  const std::atomic<bool>& cancel) {
  // 1 to 3.
  auto client = shared_http_client();
  if (!client) return fail(kNetworkUnavailable);
  if (cancel.load()) return fail(kCancelled);
  if (!refuse_symlink(partial)) return fail(kReparseRefused);
  // 4, 5. The resume offset.
  std::uint64_t offset = 0;
  struct stat st {};
  if (::lstat(partial.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(kReparseRefused);
    if (static_cast<std::uint64_t>(st.st_size) > expected_bytes) {
      // Not the package's beginning: kept, it would refuse every later run as well.
      ::unlink(partial.c_str());
      return fail("update_partial_size_invalid");
    }
    offset = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return fail(kLocalFileFailed);
  }
  if (offset == expected_bytes) return expected_bytes;

  // 6 to 10: the head is checked and the file opened before the first body byte.
  HttpRequest request;
  request.url = std::string(url);
  if (offset > 0) {
    request.headers.push_back(
        {"Range", base::SecretString::from(fmt::format("bytes={}-", offset))});
  }
  std::optional<std::string> stop;  // why a callback ended the transfer
  base::UniqueFd file;
  std::uint64_t total = offset;
  std::uint64_t flushed = offset;  // written back to the disk, or on its way there
  HttpBodyStream stream;
  stream.piece_bytes = kPackagePieceBytes;
  stream.on_head = [&](const HttpResponse& head, std::optional<std::uint64_t> length) {
    // An origin that ignores the range sends the whole package: the partial file is started
    // over from this answer, which is checked as a fresh one. Kept, the partial would meet the
    // same answer on every later run.
    if (offset > 0 && head.status == 200) total = flushed = offset = 0;
    if (auto accepted = check_head(head, length, offset, expected_bytes); !accepted) {
      stop = std::move(accepted.error());
      return false;
    }
    auto opened = open_partial(partial, offset);
    if (!opened) {
      stop = std::move(opened.error());
      return false;
    }
    file = std::move(*opened);
    return true;
  };
  stream.on_piece = [&](std::span<const std::uint8_t> piece) {
    if (cancel.load()) {
      stop = kCancelled;
    } else if ((total += piece.size()) > expected_bytes) {
      stop = "update_download_size_limit_exceeded";
    } else if (!base::write_all(file.get(), piece)) {
      stop = kLocalFileFailed;
    } else if (total - flushed >= kWritebackBytes) {
      // Start writing the received bytes back while the rest arrives, so the final flush has
      // little left to wait for.
      ::sync_file_range(file.get(), static_cast<off_t>(flushed),
                        static_cast<off_t>(total - flushed), SYNC_FILE_RANGE_WRITE);
      flushed = total;
    }
    return !stop;
  };
  stream.keep_going = [&] { return !cancel.load(); };
  const auto response = (*client)->send(request, stream);
  if (stop) return fail(*stop);
  if (!response || response->body_error) {
    if (cancel.load()) return fail(kCancelled);
    if (!response) return fail(update_failure_code(response.error()));
    return fail(kNetworkUnavailable);
  }
  if (!file.ok()) return fail("update_http_or_length_refused");  // no final head was seen
  if (::fsync(file.get()) != 0 || file.close() != 0) return fail(kLocalFileFailed);
  return total;
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  auto digest = file_digest(path, true);
  if (!digest) return fail(kLocalFileFailed);
  return std::move(*digest);
}

std::expected<fs::path, std::string> extract_update_package(const fs::path& archive,
                                                            const fs::path& destination,
                                                            const UpdateTools& tools) {
  // 1. A fresh private folder: an earlier unpack may have left files no manifest lists.
  std::error_code ec;
  fs::remove_all(destination, ec);
  if (ec || !ensure_owned_private_dir(destination)) return fail(kLocalFileFailed);
  // 2. The zip archive, unpacked without owners or special permission bits.
  if (!is_zip_archive(archive)) return fail(kLocalFileFailed);
  const auto run = run_tool(tools.unpack, {"-x", "--no-same-owner", "--no-same-permissions", "-f",
                                           archive.native(), "-C", destination.native()});
  if (!run || run->exit_status != 0) return fail(kLocalFileFailed);
  if (auto checked = check_unpacked(destination); !checked) return Failure(checked.error());
  // 3. The bundle.
  const fs::path bundle = destination / kBundleName;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return fail(kPayloadMismatch);
  return bundle;
}

std::expected<void, std::string> verify_installed_payload(
    const fs::path& bundle, const std::map<std::string, std::string>& files) {
  for (const auto& [relative, digest] : files) {
    const fs::path path = bundle / relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kReparseRefused);
    const auto actual = file_digest(path, false);
    if (!actual || *actual != digest) return fail(kPayloadMismatch);
  }
  return {};
}

std::expected<void, std::string> verify_codesign(const fs::path& bundle, std::string_view team,
                                                 const UpdateTools& tools) {
  const auto verified =
      run_tool(tools.codesign, {"--verify", "--deep", "--strict", "--verbose=2", bundle.native()});
  if (!verified || verified->exit_status != 0) return fail(kCodesignFailed);
  if (team.empty()) return {};
  const auto details = run_tool(tools.codesign, {"-dvv", bundle.native()}, ToolOutput::keep_errors);
  if (!details || details->exit_status != 0) return fail(kCodesignFailed);
  constexpr std::string_view kTeamLine = "TeamIdentifier=";
  for (std::string_view rest = details->errors; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() > 14 && line.starts_with(kTeamLine)) {
      if (base::text::trim(line.substr(kTeamLine.size())) == team) return {};
      break;
    }
  }
  return fail("update_codesign_team_id_mismatch");
}

std::expected<void, std::string> verify_codesign_if_required(const UpdatePolicy& policy,
                                                             const fs::path& bundle,
                                                             const UpdateTools& tools) {
  if (!policy.require_codesign) return {};
  return verify_codesign(bundle, policy.apple_team_id, tools);
}

}  // namespace kesu::launcher
