#include <iostream>

#include "base/base64.h"
#include "commands.h"

namespace kesu::devlink {

int cmd_base64(Args args) {
  constexpr std::string_view kUsage = "base64 encode|decode [--url] < IN";
  if (args.empty() || args.size() > 2) return usage(kUsage);
  bool url = args.size() == 2 && args[1] == "--url";
  if (args.size() == 2 && !url) return usage(kUsage);
  std::string in = read_stdin();
  if (args[0] == "encode") {
    std::span bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    std::cout << (url ? base::base64::encode_url(bytes) : base::base64::encode_standard(bytes)) << '\n';
    return 0;
  }
  if (args[0] != "decode") return usage(kUsage);
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.pop_back();
  auto out = url ? base::base64::decode_url(in) : base::base64::decode_standard(in);
  if (!out) return fail("not canonical base64");
  std::cout.write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size()));
  return 0;
}

}  // namespace kesu::devlink
