// kesu-sim-tool: the stand-in's clipboard and opener programs (platform/sim/programs.h), run by
// the clipboard and open tools in place of xsel and xdg-open.
//
//   kesu-sim-tool paste [--file FILE] [--output-hex HEX] [--exit N]   prints the clipboard
//   kesu-sim-tool copy [--file FILE] [--exit N]                       replaces it from stdin
//   kesu-sim-tool open [--record FILE] [--exit N] -- ARGUMENTS...     records {"args":[...]}
//
// The clipboard file holds the bytes as they are (mode 0600, replaced atomically; missing: an
// empty clipboard). After its work the tool ends with the status of --exit (0 by default); a
// failure of its own (bad arguments, a file it cannot read or write) prints one line on standard
// error and ends with 70.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/private_file.h"

namespace {

constexpr int kOwnFailure = 70;
constexpr std::size_t kMaxClipboardBytes = std::size_t{64} << 20;

int failed(std::string_view what) {
  std::fprintf(stderr, "kesu-sim-tool: %.*s\n", static_cast<int>(what.size()), what.data());
  return kOwnFailure;
}

struct Invocation {
  std::map<std::string_view, std::string_view> options;
  std::vector<std::string_view> rest;  // after "--"
  int exit = 0;
};

// Options take one value each; "--" ends them.
std::optional<Invocation> parse(int argc, char** argv,
                                std::initializer_list<std::string_view> known) {
  Invocation in;
  int i = 2;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (std::find(known.begin(), known.end(), arg) == known.end() || i + 1 >= argc) {
      return std::nullopt;
    }
    in.options[arg] = argv[++i];
  }
  for (; i < argc; ++i) in.rest.emplace_back(argv[i]);
  if (auto e = in.options.find("--exit"); e != in.options.end()) {
    auto [end, ec] =
        std::from_chars(e->second.data(), e->second.data() + e->second.size(), in.exit);
    if (ec != std::errc() || end != e->second.data() + e->second.size() || in.exit < 0 ||
        in.exit > 255) {
      return std::nullopt;
    }
  }
  return in;
}

std::optional<std::string> option(const Invocation& in, std::string_view name) {
  auto it = in.options.find(name);
  if (it == in.options.end()) return std::nullopt;
  return std::string(it->second);
}

int paste(const Invocation& in) {
  std::string bytes;
  if (auto hex = option(in, "--output-hex")) {
    auto decoded = kesu::base::hex::decode(*hex);
    if (!decoded) return failed("--output-hex is not hexadecimal");
    bytes.assign(decoded->begin(), decoded->end());
  } else if (auto file = option(in, "--file")) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*file, ec))) {
      auto read = kesu::base::private_file::read_bounded(*file, kMaxClipboardBytes);
      if (!read) return failed(*file + ": " + read.error());
      bytes = std::move(*read);
    }
  }
  if (auto written = kesu::base::write_all(STDOUT_FILENO, bytes); !written) {
    return failed("standard output: " + kesu::base::os_error_text(written.error()));
  }
  return in.exit;
}

int copy(const Invocation& in) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      if (bytes.size() > kMaxClipboardBytes) return failed("standard input is too long");
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return failed("standard input: " + kesu::base::os_error_text(errno));
    }
  }
  if (auto file = option(in, "--file")) {
    auto written = kesu::base::private_file::write_atomic(*file, bytes, 0600);
    if (!written) return failed(*file + ": " + written.error());
  }
  return in.exit;
}

int open_target(const Invocation& in) {
  if (auto record = option(in, "--record")) {
    nlohmann::json line = {{"args", nlohmann::json::array()}};
    for (auto arg : in.rest) line["args"].push_back(std::string(arg));
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    kesu::base::UniqueFd file(
        ::open(record->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) return failed(*record + ": " + kesu::base::os_error_text(errno));
    if (auto written = kesu::base::write_all(file.get(), text); !written) {
      return failed(*record + ": " + kesu::base::os_error_text(written.error()));
    }
    if (int err = file.close()) return failed(*record + ": " + kesu::base::os_error_text(err));
  }
  return in.exit;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view usage =
      "usage: kesu-sim-tool paste [--file FILE] [--output-hex HEX] [--exit N] | copy [--file "
      "FILE] [--exit N] | open [--record FILE] [--exit N] -- ARGUMENTS...";
  if (argc < 2) return failed(usage);
  const std::string_view command = argv[1];
  if (command == "paste") {
    auto in = parse(argc, argv, {"--file", "--output-hex", "--exit"});
    if (!in || !in->rest.empty()) return failed(usage);
    return paste(*in);
  }
  if (command == "copy") {
    auto in = parse(argc, argv, {"--file", "--exit"});
    if (!in || !in->rest.empty()) return failed(usage);
    return copy(*in);
  }
  if (command == "open") {
    auto in = parse(argc, argv, {"--record", "--exit"});
    if (!in) return failed(usage);
    return open_target(*in);
  }
  return failed(usage);
}
