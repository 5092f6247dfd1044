#include <iostream>
#include <string_view>
#include <vector>

#include "commands.h"

namespace {

struct Entry {
  std::string_view name;
  std::string_view synopsis;
  int (*run)(kesu::devlink::Args);
};

constexpr Entry kCommands[] = {
    {"base64", "base64 encode|decode [--url] < IN", kesu::devlink::cmd_base64},
    {"json-check", "json-check < FILE", kesu::devlink::cmd_json_check},
};

int help() {
  std::cerr << "devlink COMMAND ...\n";
  for (const auto& e : kCommands) std::cerr << "  devlink " << e.synopsis << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) return help();
  std::vector<std::string_view> args(argv + 2, argv + argc);
  std::string_view name = argv[1];
  for (const auto& e : kCommands) {
    if (e.name == name) return e.run(args);
  }
  std::cerr << "devlink: unknown command '" << name << "'\n";
  return help();
}
