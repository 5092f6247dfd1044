#include "device-agent/builtin_connectors/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/os_error.h"
#include "base/text.h"
#include "device-agent/builtin_connectors/arguments.h"
#include "device-agent/builtin_connectors/file_io.h"
#include "device-agent/builtin_connectors/filesystem_internal.h"
#include "device-agent/builtin_connectors/path_expansion.h"

namespace kesu::device_agent::builtin_connectors {

namespace filesystem_internal {

std::optional<Line> next_line(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return std::nullopt;
  const char* start = text.data() + at;
  const auto* feed = static_cast<const char*>(std::memchr(start, '\n', text.size() - at));
  if (feed == nullptr) return Line{text.substr(at), text.size()};
  std::size_t end = static_cast<std::size_t>(feed - text.data());
  std::size_t next = end + 1;
  if (end > at && text[end - 1] == '\r') --end;
  return Line{text.substr(at, end - at), next};
}

std::expected<std::filesystem::path, Outcome> tool_path(const base::json::FreeValue& arguments) {
  auto text = required_string(arguments, "path");
  if (!text) return std::unexpected(Outcome(std::unexpected(std::move(text.error()))));
  auto path = expand_user_path(*text);
  if (!path) return std::unexpected(Outcome(tool_error(std::move(path.error()))));
  return std::move(*path);
}

}  // namespace filesystem_internal

namespace {

using base::json::FreeValue;
namespace fs = std::filesystem;

const std::string kLimitText = std::to_string(kMaxFileBytes);

std::string failed(std::string_view what, const fs::path& path, int err) {
  std::string message(what);
  message += ' ';
  message += path_text(path);
  message += ": ";
  message += base::os_error_text(err);
  return message;
}

Outcome read_file(const FreeValue& arguments) {
  auto path = filesystem_internal::tool_path(arguments);
  if (!path) return std::move(path.error());
  const std::uint64_t start_line =
      std::max<std::uint64_t>(optional_integer(arguments, "start_line").value_or(1), 1);
  const std::optional<std::uint64_t> max_lines =
      optional_integer(arguments, "max_lines").transform([](std::uint64_t n) {
        return std::clamp<std::uint64_t>(n, 1, 2000);
      });
  const auto max_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      optional_integer(arguments, "max_bytes").value_or(kMaxFileBytes), 1, kMaxFileBytes));

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return tool_error(failed("cannot stat", *path, errno));
  if (!S_ISREG(st.st_mode)) return tool_error("not a regular file: " + path_text(*path));
  file_io::Fd file(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) return tool_error(failed("cannot open", *path, errno));
  // Judged again on what was opened: the path may name something else by now.
  if (::fstat(file.get(), &st) != 0) return tool_error(failed("cannot stat", *path, errno));
  if (!S_ISREG(st.st_mode)) return tool_error("not a regular file: " + path_text(*path));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));

  std::string bytes;
  const std::size_t initial = std::min<std::uint64_t>({max_bytes, size, 65536});
  if (auto read = file_io::read_up_to(file.get(), max_bytes, initial, bytes); !read) {
    return tool_error(failed("cannot read", *path, read.error()));
  }
  (void)file.close();
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) {
    return tool_error("binary file detected (" + std::to_string(size) +
                      " bytes): " + path_text(*path));
  }

  // Lines are cut from the bytes and only the returned ones are decoded: the same text as
  // decoding first, since line feeds and carriage returns end any malformed sequence.
  const std::uint64_t skip = start_line - 1;
  std::string taken;
  std::uint64_t index = 0;
  std::uint64_t returned = 0;
  bool lines_left_out = false;
  std::size_t at = 0;
  while (auto line = filesystem_internal::next_line(bytes, at)) {
    at = line->next;
    if (index++ < skip) continue;
    if (max_lines && returned == *max_lines) {
      lines_left_out = true;
      break;
    }
    if (returned++ > 0) taken += '\n';
    taken += line->content;
  }
  std::string text =
      base::text::is_valid_utf8(taken) ? std::move(taken) : base::text::decode_utf8_lossy(taken);

  FreeValue structured = FreeValue::object();
  structured["bytes_read"] = bytes.size();
  structured["path"] = path_text(*path);
  structured["returned_lines"] = returned;
  structured["start_line"] = start_line;
  structured["total_bytes"] = size;
  structured["truncated"] = lines_left_out || bytes.size() < size;
  return tool_success(std::move(text), std::move(structured));
}

Outcome write_file(const FreeValue& arguments) {
  auto path = filesystem_internal::tool_path(arguments);
  if (!path) return std::move(path.error());
  auto content = required_string(arguments, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->size() > kMaxFileBytes) {
    return tool_error("content exceeds maximum write limit of " + kLimitText + " bytes");
  }
  const bool append = optional_boolean(arguments, "append");
  const bool create_dirs = optional_boolean(arguments, "create_dirs");

  if (create_dirs && path->has_relative_path()) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec)
      return tool_error("cannot create parent directories: " + base::os_error_text(ec.value()));
  }
  auto written = append ? file_io::append_contents(*path, *content)
                        : file_io::replace_contents(*path, *content);
  if (!written) return tool_error("cannot write " + path_text(*path) + ": " + written.error());

  FreeValue structured = FreeValue::object();
  structured["append"] = append;
  structured["bytes_written"] = content->size();
  structured["path"] = path_text(*path);
  return tool_success("wrote " + std::to_string(content->size()) + " bytes to " + path_text(*path),
                      std::move(structured));
}

// Non-overlapping occurrences, each searched after the end of the previous one.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> found;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    found.push_back(at);
  }
  return found;
}

Outcome edit_file(const FreeValue& arguments) {
  auto path = filesystem_internal::tool_path(arguments);
  if (!path) return std::move(path.error());
  auto old_text = required_string(arguments, "old_text");
  if (!old_text) return std::unexpected(std::move(old_text.error()));
  auto new_text = required_string(arguments, "new_text");
  if (!new_text) return std::unexpected(std::move(new_text.error()));
  if (old_text->empty()) return tool_error("old_text must not be empty");
  const bool replace_all = optional_boolean(arguments, "replace_all");

  const std::string too_large = "file exceeds maximum edit limit of " + kLimitText + " bytes";
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return tool_error(failed("cannot stat", *path, errno));
  if (!S_ISREG(st.st_mode)) return tool_error("not a regular file: " + path_text(*path));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return tool_error(too_large);

  file_io::Fd file(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) return tool_error(failed("cannot read", *path, errno));
  if (::fstat(file.get(), &st) != 0) return tool_error(failed("cannot stat", *path, errno));
  if (!S_ISREG(st.st_mode)) return tool_error("not a regular file: " + path_text(*path));
  // One byte past the cap tells a file that grew since its status was taken.
  std::string text;
  const std::size_t initial =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxFileBytes) + 1;
  if (auto read = file_io::read_up_to(file.get(), kMaxFileBytes + 1, initial, text); !read) {
    return tool_error(failed("cannot read", *path, read.error()));
  }
  (void)file.close();
  if (text.size() > kMaxFileBytes) return tool_error(too_large);
  if (!base::text::is_valid_utf8(text)) return tool_error("file is not valid UTF-8");

  std::vector<std::size_t> found = occurrences(text, *old_text);
  if (found.empty()) return tool_error("old_text not found in file");
  if (found.size() > 1 && !replace_all) {
    return tool_error("old_text matched " + std::to_string(found.size()) +
                      " times; provide more surrounding context or pass replace_all: true");
  }
  // Sizes are at most a few mebibytes times a count of at most two million: no overflow in 64 bits.
  const std::uint64_t new_size = text.size() - found.size() * old_text->size() +
                                 std::uint64_t{found.size()} * new_text->size();
  if (new_size > kMaxFileBytes) {
    return tool_error("edited file would exceed maximum size of " + kLimitText + " bytes");
  }
  std::string edited;
  edited.reserve(static_cast<std::size_t>(new_size));
  std::size_t copied = 0;
  for (std::size_t at : found) {
    edited.append(text, copied, at - copied);
    edited += *new_text;
    copied = at + old_text->size();
  }
  edited.append(text, copied);

  if (auto written = file_io::replace_contents(*path, edited); !written) {
    return tool_error("cannot write " + path_text(*path) + ": " + written.error());
  }
  FreeValue structured = FreeValue::object();
  structured["bytes"] = edited.size();
  structured["path"] = path_text(*path);
  structured["replacements"] = found.size();
  return tool_success(
      "replaced " + std::to_string(found.size()) + " occurrence(s) in " + path_text(*path),
      std::move(structured));
}

}  // namespace

std::expected<ToolResult, std::string> filesystem_tools(std::string name, FreeValue arguments) {
  if (name == "read_file") return read_file(arguments);
  if (name == "write_file") return write_file(arguments);
  if (name == "edit_file") return edit_file(arguments);
  if (name == "list_directory") return filesystem_internal::list_directory(arguments);
  if (name == "search_files") return filesystem_internal::search_files(arguments);
  if (name == "file_info") return filesystem_internal::file_info(arguments);
  return std::unexpected("unknown filesystem tool '" + name + "'");
}

}  // namespace kesu::device_agent::builtin_connectors
