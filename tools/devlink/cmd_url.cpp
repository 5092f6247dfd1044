#include <iostream>

#include <nlohmann/json.hpp>

#include "base/url/url.h"
#include "commands.h"

namespace kesu::devlink {

namespace {

nlohmann::ordered_json optional_text(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return std::string(*text);
}

}  // namespace

int cmd_url(Args args) {
  constexpr std::string_view kUsage = "url [--base BASE] INPUT";
  std::optional<base::url::Url> base_url;
  if (args.size() == 3 && args[0] == "--base") {
    auto parsed = base::url::Url::parse(args[1]);
    if (!parsed) return fail("invalid base URL: " + parsed.error());
    base_url = std::move(*parsed);
    args = args.subspan(2);
  }
  if (args.size() != 1) return usage(kUsage);

  auto url = base_url ? base::url::Url::parse(args[0], *base_url) : base::url::Url::parse(args[0]);
  if (!url) {
    std::cout << "invalid: " << url.error() << '\n';
    return 1;
  }
  nlohmann::ordered_json out;
  out["href"] = url->href();
  out["scheme"] = std::string(url->scheme());
  out["username"] = std::string(url->username());
  out["password"] = std::string(url->password());
  out["host"] = optional_text(url->host());
  out["port"] = url->port() ? nlohmann::ordered_json(*url->port()) : nullptr;
  out["path"] = std::string(url->path());
  out["query"] = optional_text(url->query());
  out["fragment"] = optional_text(url->fragment());
  out["origin"] = url->origin();
  std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return 0;
}

}  // namespace kesu::devlink
