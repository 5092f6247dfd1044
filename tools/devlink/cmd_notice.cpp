// devlink notice: the launcher's update notice. `write` records a status in CACHE's
// update-status.json and prints the file's bytes; `read` prints a notice file's record
// compactly, or "none" when it is missing or invalid; `text` prints the status sentence.
#include <filesystem>
#include <iostream>
#include <optional>

#include "commands.h"
#include "launcher/updater/update_notice.h"
#include "launcher/updater/update_text.h"

namespace kesu::devlink {
namespace {

constexpr std::string_view kSynopsis =
    "notice write CACHE STATUS [--reason R] [--installed V] [--offered V] | notice read FILE | "
    "notice text STATUS [--reason R] [--installed V] [--offered V]";

struct NoticeArgs {
  std::string_view status;
  std::optional<std::string_view> reason, installed, offered;
};

// STATUS and the three options, each at most once; `leading` positionals come before STATUS.
std::optional<NoticeArgs> parse_notice_args(Args args, std::size_t leading) {
  const ParsedArgs parsed = parse_args(args, {"--reason", "--installed", "--offered"}, {});
  if (!parsed.complete || parsed.positionals.size() != leading + 1) return std::nullopt;
  NoticeArgs out{parsed.positionals[leading], {}, {}, {}};
  for (const auto& [name, value] : parsed.options) {
    auto& slot = name == "--reason"      ? out.reason
                 : name == "--installed" ? out.installed
                                         : out.offered;
    if (slot) return std::nullopt;
    slot = value;
  }
  return out;
}

}  // namespace

int cmd_notice(Args args) {
  if (args.empty()) return usage(kSynopsis);
  const std::string_view sub = args[0];
  if (sub == "write" && args.size() >= 3) {
    auto n = parse_notice_args(args.subspan(1), 1);
    if (!n) return usage(kSynopsis);
    const std::string cache(args[1]);
    auto written =
        launcher::write_update_status(cache, n->status, n->reason, n->installed, n->offered);
    if (!written) return fail(written.error());
    auto bytes = read_file((std::filesystem::path(cache) / launcher::kUpdateNoticeFile).native());
    if (!bytes) return fail(bytes.error());
    std::cout << *bytes << '\n';
    return 0;
  }
  if (sub == "read" && args.size() == 2) {
    const auto record = launcher::read_update_status(std::string(args[1]));
    const auto text = record ? launcher::encode_update_notice(*record) : std::nullopt;
    std::cout << text.value_or("none") << '\n';
    return 0;
  }
  if (sub == "text" && args.size() >= 2) {
    auto n = parse_notice_args(args.subspan(1), 0);
    if (!n) return usage(kSynopsis);
    std::cout << launcher::compose_update_text(n->status, n->installed, n->offered, n->reason)
              << '\n';
    return 0;
  }
  return usage(kSynopsis);
}

}  // namespace kesu::devlink
