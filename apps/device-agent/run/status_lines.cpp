#include "device-agent/run/status_lines.h"

#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace kesu::device_agent {
namespace {

void write_line(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  (void)base::write_all(fd, text);
}

}  // namespace

void print_status_line(std::string_view line) {
  write_line(STDERR_FILENO, line);
}

void print_output_line(std::string_view line) {
  write_line(STDOUT_FILENO, line);
}

}  // namespace kesu::device_agent
