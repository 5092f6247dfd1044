// The agent's human lines on standard error ("device-agent ...") and its few lines on standard
// output (the version, the transport probe report). Each line goes out in one write, so lines
// written by different threads never interleave; a failed write is ignored (nobody may read).
//
//   print_status_line("device-agent link resumed");
#pragma once

#include <string_view>

namespace kesu::device_agent {

void print_status_line(std::string_view line);
void print_output_line(std::string_view line);

}  // namespace kesu::device_agent
