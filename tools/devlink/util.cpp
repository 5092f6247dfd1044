#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/private_file.h"
#include "devlink.h"

namespace kesu::devlink {

int fail(std::string_view message) {
  std::cerr << "devlink: " << message << '\n';
  return 1;
}

int usage(std::string_view text) {
  std::cerr << "usage: devlink " << text << '\n';
  return 2;
}

ParsedArgs parse_args(Args args, std::initializer_list<std::string_view> with_value,
                      std::initializer_list<std::string_view> flags) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (std::ranges::find(with_value, a) != with_value.end() && i + 1 < args.size()) {
      parsed.options.emplace_back(a, args[++i]);
    } else if (std::ranges::find(flags, a) != flags.end()) {
      parsed.options.emplace_back(a, std::string_view());
    } else if (a.starts_with("--")) {
      parsed.complete = false;
      break;
    } else {
      parsed.positionals.push_back(a);
    }
  }
  return parsed;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
static std::optional<T> parse_integer(std::string_view text) {
  T value{};
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '-') return std::nullopt;
  return parse_integer<std::uint64_t>(text);
}
std::optional<std::int64_t> parse_i64(std::string_view text) {
  return parse_integer<std::int64_t>(text);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_u64(text.substr(0, x));
  auto h = parse_u64(text.substr(x + 1));
  if (!w || !h || *w > UINT32_MAX || *h > UINT32_MAX) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  // The user names the file: any owner, and a link at the path is followed.
  auto bytes = base::private_file::read_bounded(
      path, kMaxInputBytes, base::private_file::Owner::any, base::private_file::Links::follow);
  if (!bytes) return std::unexpected(path + ": " + bytes.error());
  return std::move(*bytes);
}

bool write_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  auto written = base::private_file::write_atomic(path, bytes, mode);
  if (!written) std::cerr << "devlink: " << path << ": " << written.error() << '\n';
  return written.has_value();
}

std::string read_stdin() {
  std::ostringstream ss;
  ss << std::cin.rdbuf();
  return std::move(ss).str();
}

}  // namespace kesu::devlink
