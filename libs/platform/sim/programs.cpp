#include "platform/sim/programs.h"

#include <unistd.h>

#include <array>
#include <utility>

namespace kesu::platform::sim {
namespace {

std::string program_path(bool unstartable) {
  std::string path = tool_path();
  if (unstartable) path += ".unstartable";
  return path;
}

}  // namespace

std::string tool_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::string(kToolName);
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(kToolName);
  path.resize(slash + 1);
  path += kToolName;
  return path;
}

ChildProgram paste_program(const ClipboardSpec& spec) {
  ChildProgram p{program_path(spec.unstartable), {"paste"}};
  if (spec.file) p.args.insert(p.args.end(), {"--file", *spec.file});
  if (spec.paste_output_hex) p.args.insert(p.args.end(), {"--output-hex", *spec.paste_output_hex});
  p.args.insert(p.args.end(), {"--exit", std::to_string(spec.paste_exit)});
  return p;
}

ChildProgram copy_program(const ClipboardSpec& spec) {
  ChildProgram p{program_path(spec.unstartable), {"copy"}};
  if (spec.file) p.args.insert(p.args.end(), {"--file", *spec.file});
  p.args.insert(p.args.end(), {"--exit", std::to_string(spec.copy_exit)});
  return p;
}

ChildProgram open_program(const OpenerSpec& spec, std::string_view target) {
  ChildProgram p{program_path(spec.unstartable), {"open"}};
  if (spec.record) p.args.insert(p.args.end(), {"--record", *spec.record});
  p.args.insert(p.args.end(), {"--exit", std::to_string(spec.exit), "--", std::string(target)});
  return p;
}

}  // namespace kesu::platform::sim
