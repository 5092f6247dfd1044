// list_directory, search_files and file_info: the filesystem tools that look without changing.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/text.h"
#include "device-agent/builtin_connectors/arguments.h"
#include "device-agent/builtin_connectors/file_io.h"
#include "device-agent/builtin_connectors/filesystem.h"
#include "device-agent/builtin_connectors/filesystem_internal.h"

namespace kesu::device_agent::builtin_connectors::filesystem_internal {
namespace {

using base::json::FreeValue;
using base::text::ascii_lower;
using base::text::ascii_lower_into;

// A search examines at most this many folder entries.
constexpr std::uint64_t kMaxVisited = 5000;
// A content match shows at most this many characters of its line.
constexpr std::size_t kPreviewChars = 240;
constexpr std::array<std::string_view, 3> kSkippedFolders = {"node_modules", "target", ".git"};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A folder listing opened without blocking; `nofollow` refuses a symbolic link in its place.
// The error number on failure.
std::expected<Dir, int> open_listing(const char* path, bool nofollow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  file_io::Fd fd(::open(path, flags));
  if (!fd.ok()) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::unexpected(errno);
  (void)fd.release();  // the listing owns the descriptor now
  return Dir(dir);
}

// The listing's next entry other than "." and ".."; none at the end or on a failed read.
const dirent* next_entry(DIR* dir) {
  while (const dirent* entry = ::readdir(dir)) {
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    return entry;
  }
  return nullptr;
}

std::string_view kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

// The entry's file type as a stat mode type, from the listing when it says, else from the
// entry's own status; 0 when it cannot be read.
mode_t entry_type(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      break;
  }
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Whole seconds since 1970, or null before it.
FreeValue modified_unix(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A name pattern: a substring without "*"; with "*", pieces between stars that must appear in
// order, anchored at the start and the end unless the pattern begins or ends with "*".
class NamePattern {
 public:
  explicit NamePattern(std::string pattern) : pattern_(std::move(pattern)) {
    wildcard_ = pattern_.find('*') != std::string::npos;
    if (!wildcard_) return;
    anchored_start_ = pattern_.front() != '*';
    anchored_end_ = pattern_.back() != '*';
    std::string_view rest = pattern_;
    while (!rest.empty()) {
      std::size_t star = rest.find('*');
      std::string_view piece = rest.substr(0, star);
      if (!piece.empty()) pieces_.emplace_back(piece);
      if (star == std::string_view::npos) break;
      rest.remove_prefix(star + 1);
    }
  }

  [[nodiscard]] bool matches(std::string_view name) const {
    if (!wildcard_) return name.find(pattern_) != std::string_view::npos;
    std::size_t first = 0;
    std::size_t last = pieces_.size();
    std::size_t pos = 0;
    if (anchored_start_ && first < last) {
      if (!name.starts_with(pieces_[first])) return false;
      pos = pieces_[first].size();
      ++first;
    }
    std::string_view suffix;
    if (anchored_end_ && first < last) suffix = pieces_[--last];
    for (std::size_t i = first; i < last; ++i) {
      std::size_t at = name.find(pieces_[i], pos);
      if (at == std::string_view::npos) return false;
      pos = at + pieces_[i].size();
    }
    // The suffix may not reuse what the pieces before it took.
    return suffix.empty() || (name.size() >= pos + suffix.size() && name.ends_with(suffix));
  }

 private:
  std::string pattern_;
  bool wildcard_ = false;
  bool anchored_start_ = false;
  bool anchored_end_ = false;
  std::vector<std::string> pieces_;
};

// The byte length of the first `chars` characters of valid UTF-8 text.
std::size_t prefix_of_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == chars) return i;
  }
  return text.size();
}

// What a search looks for, its arguments read and clamped; the pattern and the query are
// already in lower case unless the search is case-sensitive.
struct SearchOptions {
  std::optional<NamePattern> pattern;
  std::optional<std::string> query;
  std::uint64_t max_depth = 8;
  std::uint64_t max_results = 50;
  bool case_sensitive = false;
};

class Search {
 public:
  explicit Search(SearchOptions options) : options_(std::move(options)) {}

  // Walks breadth-first from the root, in the listing order of the file system.
  void run(const std::string& root) {
    std::deque<std::pair<std::string, std::uint64_t>> folders;
    folders.emplace_back(root, 0);
    bool is_root = true;
    while (!folders.empty() && !stopped_) {
      auto [folder, depth] = std::move(folders.front());
      folders.pop_front();
      // Below the root, a folder swapped for a link since it was listed is not entered.
      auto listing = open_listing(folder.c_str(), !is_root);
      is_root = false;
      if (!listing) continue;
      DIR* dir = listing->get();
      while (const dirent* entry = next_entry(dir)) {
        if (++visited_ > kMaxVisited) {
          stop();
          break;
        }
        const mode_t type = entry_type(dir, *entry);
        const std::string_view name = entry->d_name;
        if (type == S_IFDIR) {
          if (depth < options_.max_depth &&
              std::ranges::find(kSkippedFolders, name) == kSkippedFolders.end()) {
            folders.emplace_back(join(folder, name), depth + 1);
          }
          continue;
        }
        if (type != S_IFREG) continue;
        if (options_.pattern) {
          if (base::text::is_valid_utf8(name)) {
            fold_into(name, name_buffer_);
          } else {
            fold_into(base::text::decode_utf8_lossy(name), name_buffer_);
          }
          if (!options_.pattern->matches(name_buffer_)) continue;
        }
        if (!options_.query) {
          std::string path = path_text(join(folder, name));
          FreeValue match = FreeValue::object();
          match["path"] = path;
          add(std::move(match), path);
        } else {
          scan_file(dir, folder, entry->d_name);
        }
        if (stopped_) break;
      }
    }
  }

  FreeValue take_matches() { return std::move(matches_); }
  std::string take_text() { return std::move(text_); }
  [[nodiscard]] bool truncated() const { return stopped_; }
  [[nodiscard]] std::uint64_t visited() const { return visited_; }

 private:
  void stop() { stopped_ = true; }

  // Letter case folded unless the search is case-sensitive.
  void fold_into(std::string_view in, std::string& out) const {
    if (options_.case_sensitive) {
      out.assign(in);
    } else {
      ascii_lower_into(in, out);
    }
  }

  // A name match is shown as its path, a content match as "path:line: preview".
  void add(FreeValue match, std::string_view shown) {
    if (!matches_.empty()) text_ += '\n';
    text_ += shown;
    matches_.push_back(std::move(match));
    if (matches_.size() >= options_.max_results) stop();
  }

  // Reads a regular file of at most the cap that holds no NUL byte, and adds one match per line
  // that holds the query. Anything that fails passes the file over.
  void scan_file(DIR* dir, const std::string& folder, const char* name) {
    file_io::Fd file(
        ::openat(::dirfd(dir), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.ok()) return;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
      return;
    }
    const std::size_t initial = static_cast<std::size_t>(st.st_size) + 1;
    if (!file_io::read_up_to(file.get(), kMaxFileBytes + 1, initial, bytes_)) return;
    (void)file.close();
    if (bytes_.size() > kMaxFileBytes ||
        std::memchr(bytes_.data(), '\0', bytes_.size()) != nullptr) {
      return;
    }
    if (!base::text::is_valid_utf8(bytes_)) bytes_ = base::text::decode_utf8_lossy(bytes_);
    std::string_view text = bytes_;
    std::string_view haystack = text;
    if (!options_.case_sensitive) {
      ascii_lower_into(text, lowered_);
      haystack = lowered_;
    }
    const std::string& query = *options_.query;

    std::string path;  // made on the first match only
    std::size_t line_start = 0;
    std::uint64_t line_number = 1;
    std::size_t from = 0;
    while (from < haystack.size()) {
      const void* hit_ptr =
          ::memmem(haystack.data() + from, haystack.size() - from, query.data(), query.size());
      if (hit_ptr == nullptr) break;
      const auto hit =
          static_cast<std::size_t>(static_cast<const char*>(hit_ptr) - haystack.data());
      // Move to the line that holds the hit, counting the line feeds passed.
      while (true) {
        const void* feed = std::memchr(haystack.data() + line_start, '\n', hit - line_start);
        if (feed == nullptr) break;
        line_start = static_cast<std::size_t>(static_cast<const char*>(feed) - haystack.data()) + 1;
        ++line_number;
      }
      auto line = next_line(text, line_start);
      const std::size_t content_end = line_start + line->content.size();
      if (hit + query.size() > content_end) {
        from = hit + 1;  // the hit runs past the line's end; a later one may not
        continue;
      }
      if (path.empty()) path = path_text(join(folder, name));
      std::string preview(line->content.substr(0, prefix_of_chars(line->content, kPreviewChars)));
      std::string shown = path + ':' + std::to_string(line_number) + ": " + preview;
      FreeValue match = FreeValue::object();
      match["line"] = line_number;
      match["path"] = path;
      match["preview"] = std::move(preview);
      add(std::move(match), shown);
      if (stopped_) return;
      line_start = line->next;
      ++line_number;
      from = line_start;
    }
  }

  const SearchOptions options_;
  bool stopped_ = false;
  std::uint64_t visited_ = 0;
  FreeValue matches_ = FreeValue::array();
  std::string text_;
  // Reused from file to file.
  std::string bytes_;
  std::string lowered_;
  std::string name_buffer_;
};

}  // namespace

Outcome list_directory(const FreeValue& arguments) {
  auto path = tool_path(arguments);
  if (!path) return std::move(path.error());
  const std::uint64_t max_entries =
      std::clamp<std::uint64_t>(optional_integer(arguments, "max_entries").value_or(200), 1, 500);
  const bool include_hidden = optional_boolean(arguments, "include_hidden");

  auto listing = open_listing(path->c_str(), false);
  if (!listing) {
    return tool_error("cannot read directory " + path_text(*path) + ": " +
                      base::os_error_text(listing.error()));
  }
  DIR* dir = listing->get();
  struct Kept {
    bool is_dir;
    std::string sort_name;
    FreeValue entry;
  };
  std::vector<Kept> kept;
  while (const dirent* entry = next_entry(dir)) {
    std::string name = base::text::decode_utf8_lossy(entry->d_name);
    if (!include_hidden && name.starts_with('.')) continue;
    FreeValue object = FreeValue::object();
    struct stat st {};
    const bool has_status = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    object["size"] =
        has_status ? FreeValue(static_cast<std::uint64_t>(st.st_size)) : FreeValue(nullptr);
    object["modified_unix"] = has_status ? modified_unix(st) : FreeValue(nullptr);
    const std::string_view kind = kind_of_mode(entry_type(dir, *entry));
    object["kind"] = kind;
    std::string sort_name = ascii_lower(name);
    object["name"] = std::move(name);
    kept.push_back({kind == "dir", std::move(sort_name), std::move(object)});
  }
  listing->reset();
  std::ranges::stable_sort(kept, [](const Kept& a, const Kept& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_name < b.sort_name;
  });

  const std::uint64_t total = kept.size();
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(total, max_entries));
  FreeValue entries = FreeValue::array();
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    const FreeValue& e = kept[i].entry;
    if (i > 0) text += '\n';
    text += e["name"].get_ref<const std::string&>();
    if (kept[i].is_dir) {
      text += '/';
    } else {
      text += " (";
      text += std::to_string(e["size"].is_null() ? 0 : e["size"].get<std::uint64_t>());
      text += " B)";
    }
    entries.push_back(std::move(kept[i].entry));
  }
  FreeValue structured = FreeValue::object();
  structured["entries"] = std::move(entries);
  structured["path"] = path_text(*path);
  structured["total"] = total;
  structured["truncated"] = max_entries < total;
  return tool_success(std::move(text), std::move(structured));
}

Outcome search_files(const FreeValue& arguments) {
  auto path = tool_path(arguments);
  if (!path) return std::move(path.error());
  const std::string_view pattern =
      base::text::trim(optional_string(arguments, "name_pattern").value_or(""));
  const std::string_view query = optional_string(arguments, "content_query").value_or("");
  if (pattern.empty() && query.empty()) {
    return tool_error("provide at least one of name_pattern or content_query");
  }
  SearchOptions options;
  options.max_depth =
      std::min<std::uint64_t>(optional_integer(arguments, "max_depth").value_or(8), 16);
  options.max_results =
      std::clamp<std::uint64_t>(optional_integer(arguments, "max_results").value_or(50), 1, 200);
  options.case_sensitive = optional_boolean(arguments, "case_sensitive");
  auto fold = [&](std::string_view s) {
    return options.case_sensitive ? std::string(s) : ascii_lower(s);
  };
  if (!pattern.empty()) options.pattern.emplace(fold(pattern));
  if (!query.empty()) options.query = fold(query);

  Search search(std::move(options));
  search.run(path->native());
  FreeValue structured = FreeValue::object();
  structured["matches"] = search.take_matches();
  structured["root"] = path_text(*path);
  structured["truncated"] = search.truncated();
  structured["visited"] = search.visited();
  return tool_success(search.take_text(), std::move(structured));
}

Outcome file_info(const FreeValue& arguments) {
  auto path = tool_path(arguments);
  if (!path) return std::move(path.error());
  const std::string shown = path_text(*path);

  struct stat own {};
  if (::lstat(path->c_str(), &own) != 0) {
    if (errno != ENOENT) {
      return tool_error("cannot stat " + shown + ": " + base::os_error_text(errno));
    }
    FreeValue structured = FreeValue::object();
    structured["exists"] = false;
    structured["path"] = shown;
    return tool_success("not found: " + shown, std::move(structured));
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) st = own;  // a dangling link reports itself

  FreeValue canonical = nullptr;
  if (char* resolved = ::realpath(path->c_str(), nullptr)) {
    canonical = base::text::decode_utf8_lossy(resolved);
    ::free(resolved);
  }
  FreeValue structured = FreeValue::object();
  structured["canonical_path"] = std::move(canonical);
  structured["exists"] = true;
  structured["kind"] = S_ISLNK(own.st_mode) ? "symlink" : kind_of_mode(st.st_mode);
  structured["modified_unix"] = modified_unix(st);
  structured["path"] = shown;
  structured["readonly"] = (st.st_mode & 0222) == 0;
  structured["size"] = static_cast<std::uint64_t>(st.st_size);
  std::string text = base::json::compact(structured);
  return tool_success(std::move(text), std::move(structured));
}

}  // namespace kesu::device_agent::builtin_connectors::filesystem_internal
