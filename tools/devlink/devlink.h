// devlink: the libraries' operations on files and standard input, for tests and for trying
// things by hand. Each command lives in its own file and is listed in main.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace kesu::devlink {

using Args = std::span<const std::string_view>;

// Commands print their result on standard output. Every failure is reported the same way: a
// line "devlink: <message>" on standard error and exit status 1; wrong arguments print the usage
// line and exit with 2. Only the checking commands (json-check, decode, url, endpoint,
// canon-command) print their verdict on a refused input on standard output, with status 1, and
// so do the shell's operations whose outcome is the system's own code or text (hotkeys save and
// capture-lock, pair-ticket, draft).
int fail(std::string_view message);  // prints "devlink: <message>" on stderr, returns 1
int usage(std::string_view text);    // prints "usage: devlink <text>" on stderr, returns 2

// A command's arguments split by parse_args. Options keep the order they were given in, so a
// command checking their values reports the first bad one, as it would reading them one by one.
struct ParsedArgs {
  std::vector<std::pair<std::string_view, std::string_view>>
      options;  // name, value ("" for a flag)
  std::vector<std::string_view> positionals;
  // False when parsing stopped at an unknown "--" option or at an option missing its value; the
  // command then prints its usage, after any error in the options read before that point.
  bool complete = true;
};

// Each option in with_value takes the next argument as its value, whatever it looks like; each
// one in flags stands alone; any other argument starting with "--" is unknown; the rest are
// positionals.
ParsedArgs parse_args(Args args, std::initializer_list<std::string_view> with_value,
                      std::initializer_list<std::string_view> flags);

// The bytes of a text, for the libraries' byte-span parameters.
std::span<const std::uint8_t> bytes_of(std::string_view text);

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// "WxH" with both parts unsigned 32-bit integers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view text);

// Inputs are read through the bounded private-file reader: regular files only (a directory, a
// FIFO or a device is refused), at most kMaxInputBytes. The error is "PATH: reason_code".
inline constexpr std::size_t kMaxInputBytes = std::size_t{1} << 30;
std::expected<std::string, std::string> read_file(const std::string& path);
// Writes the whole file or nothing (a temporary file in the same folder, renamed over path).
bool write_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode = 0644);
std::string read_stdin();

// The 32 bytes of a raw key file (seal, unseal, pair-ticket), in a wiping buffer; the error is
// "PATH: reason".
std::expected<base::SecretBytes, std::string> read_key_file(const std::string& path);

}  // namespace kesu::devlink
