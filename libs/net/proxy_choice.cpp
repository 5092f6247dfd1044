#include "net/proxy_choice.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/text.h"
#include "base/url/url.h"
#include "net/address.h"

namespace kesu::proxy {
namespace {

using base::text::trim;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}
std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_piece(std::string_view text, std::string_view separators, F&& f) {
  for (;;) {
    const auto at = text.find_first_of(separators);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Splits on runs of Unicode white space; bytes that are not well-formed UTF-8 count as text.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto d = base::text::decode_first(text.substr(i));
    const std::size_t len = d ? d->length : 1;
    const bool space = d && base::text::is_white_space(d->scalar);
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A decimal number with an optional leading "+", at most `max`.
std::optional<unsigned> parse_small_decimal(std::string_view s, unsigned max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// "169.254" and "10": one to three decimal octets, the missing ones 0.
std::optional<IpAddress> parse_partial_ipv4(std::string_view s) {
  IpAddress a{.v6 = false};
  std::size_t count = 0;
  bool ok = true;
  for_each_piece(s, ".", [&](std::string_view part) {
    auto octet = parse_small_decimal(part, 255);
    if (!octet || count >= 3) {
      ok = false;
      return;
    }
    a.bytes[count++] = static_cast<std::uint8_t>(*octet);
  });
  if (!ok || count == 0) return std::nullopt;
  return a;
}

// An address-block entry ("10.0.0.0/8", "[::]/0", "169.254/16"); none when it is not one.
std::optional<bool> block_matches(std::string_view host, std::string_view entry) {
  const auto h = parse_ip_address(host);
  if (!h) return std::nullopt;
  const auto slash = entry.find('/');
  auto addr_text = strip_trailing(strip_leading(trim(entry.substr(0, slash)), '['), ']');
  auto block = parse_ip_address(addr_text);
  if (!block && addr_text.find(':') == std::string_view::npos)
    block = parse_partial_ipv4(addr_text);
  if (!block) return std::nullopt;
  const unsigned max_prefix = block->v6 ? 128 : 32;
  const auto prefix = parse_small_decimal(trim(entry.substr(slash + 1)), max_prefix);
  if (!prefix || h->v6 != block->v6) return std::nullopt;
  unsigned bits = *prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((h->bytes[i] & mask) != (block->bytes[i] & mask)) return std::nullopt;
    bits -= take;
  }
  return true;
}

// The host part of a pattern entry: scheme, path and port cut off, trailing dots removed.
std::optional<std::string> host_pattern(std::string_view entry) {
  std::string_view rest = entry;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '[') {
    if (auto close = rest.find(']'); close != std::string_view::npos)
      rest = rest.substr(1, close - 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const auto before = rest.substr(0, colon);
    const auto after = rest.substr(colon + 1);
    if (before.find(':') == std::string_view::npos &&
        std::ranges::all_of(after, [](char c) { return c >= '0' && c <= '9'; })) {
      rest = before;
    }
  }
  rest = strip_trailing(rest, '.');
  if (rest.empty()) return std::nullopt;
  return ascii_lowercase(rest);
}

// "*" stands for any run of bytes (also none); greedy, backtracking to the last "*".
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool exceptions_proxy_loopback(const std::optional<SystemProxySettings>& system) {
  if (!system || !system->exceptions) return false;
  bool found = false;
  for_each_piece(*system->exceptions, ";,", [&](std::string_view piece) {
    if (ascii_iequals(trim(piece), "<-loopback>")) found = true;
  });
  return found;
}

void push_proxy_candidate(std::vector<std::string>& list, std::string url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return;
  const auto scheme = parsed->scheme();
  if (scheme != "http" && scheme != "socks" && scheme != "socks5" && scheme != "socks5h") return;
  if (std::ranges::find(list, url) != list.end()) return;
  list.push_back(std::move(url));
}

std::string with_default_scheme(std::string_view address, std::string_view scheme) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  std::string out(scheme);
  out += "://";
  out += address;
  return out;
}

std::optional<std::string> system_entry(const platform::proxy_settings::Service& s,
                                        std::string_view word, std::int64_t default_port) {
  if (!s.enable || *s.enable == 0 || !s.host) return std::nullopt;
  const auto host = trim(*s.host);
  if (host.empty()) return std::nullopt;
  const bool port_counts = s.port && *s.port > 0 && *s.port <= 65535;
  std::string entry(word);
  entry += '=';
  if (host.find(':') != std::string_view::npos && host.front() != '[') {
    entry += '[';
    entry += host;
    entry += ']';
  } else {
    entry += host;
  }
  entry += ':';
  entry += std::to_string(port_counts ? *s.port : default_port);
  return entry;
}

}  // namespace

ProxyEnvVars proxy_env_vars() {
  ProxyEnvVars vars;
  for (std::size_t i = 0; i < kProxyEnvVarNames.size(); ++i)
    vars[i] = env_text(kProxyEnvVarNames[i]);
  return vars;
}

std::optional<std::string> no_proxy_value() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto v = env_text(name); v && !trim(*v).empty()) return v;
  }
  return std::nullopt;
}

std::optional<SystemProxySettings> system_proxy_settings_from(
    const std::optional<platform::proxy_settings::ProxyDictionary>& dictionary) {
  if (!dictionary) return std::nullopt;
  SystemProxySettings out;
  std::string servers;
  for (auto entry :
       {system_entry(dictionary->https, "https", 443), system_entry(dictionary->http, "http", 80),
        system_entry(dictionary->socks, "socks", 1080)}) {
    if (!entry) continue;
    if (!servers.empty()) servers += ';';
    servers += *entry;
  }
  if (!servers.empty()) out.proxy_server = std::move(servers);
  if (dictionary->exceptions) {
    std::string joined;
    for (const auto& e : *dictionary->exceptions) {
      const auto t = trim(e);
      if (t.empty()) continue;
      if (!joined.empty()) joined += ';';
      joined += t;
    }
    if (!joined.empty()) out.exceptions = std::move(joined);
  }
  return out;
}

std::optional<SystemProxySettings> system_proxy_settings() {
  return system_proxy_settings_from(platform::proxy_settings::copy_proxies());
}

ProxySources read_proxy_sources() {
  return {
      .vars = proxy_env_vars(), .no_proxy = no_proxy_value(), .system = system_proxy_settings()};
}

std::string normalize_proxy_host(std::string_view host) {
  auto h = strip_trailing(strip_trailing(strip_leading(trim(host), '['), ']'), '.');
  return ascii_lowercase(h);
}

bool is_loopback_host(std::string_view host) {
  auto h = strip_trailing(strip_trailing(strip_leading(host, '['), ']'), '.');
  if (ascii_iequals(h, "localhost")) return true;
  const auto a = parse_ip_address(h);
  return a && a->is_loopback();
}

bool url_host_is_loopback(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return false;
  auto host = parsed->host();
  return host && !host->empty() && is_loopback_host(*host);
}

bool bypass_entry_matches(std::string_view host, std::string_view entry) {
  entry = trim(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.size() == 7 && ascii_iequals(entry, "<local>"))
    return host.find_first_of(".:") == std::string_view::npos;
  if (entry.size() == 11 && ascii_iequals(entry, "<-loopback>")) return false;
  if (entry.find('/') != std::string_view::npos && block_matches(host, entry)) return true;
  const auto pattern = host_pattern(entry);
  if (!pattern) return false;
  const std::string_view p = *pattern;
  if (p.starts_with("*.") && p.find('*', 2) == std::string_view::npos)
    return is_domain_or_subdomain(host, p.substr(2));
  if (p.starts_with('.') && p.find('*', 1) == std::string_view::npos)
    return is_domain_or_subdomain(host, p.substr(1));
  if (p.find('*') != std::string_view::npos) return wildcard_matches(p, host);
  return p == host;
}

bool host_bypasses_proxy(std::string_view host, const std::optional<std::string>& exceptions,
                         const std::optional<std::string>& no_proxy) {
  const auto h = normalize_proxy_host(host);
  if (h.empty()) return false;
  bool hit = false;
  if (exceptions) {
    for_each_piece(*exceptions, ";,",
                   [&](std::string_view piece) { hit = hit || bypass_entry_matches(h, piece); });
  }
  if (!hit && no_proxy) {
    for_each_piece(*no_proxy, ",",
                   [&](std::string_view piece) { hit = hit || bypass_entry_matches(h, piece); });
  }
  return hit;
}

std::vector<std::string> parse_proxy_server_list(std::string_view text) {
  std::vector<std::string> https, http, bare, socks;
  for_each_piece(trim(text), ";", [&](std::string_view raw_entry) {
    const auto entry = trim(raw_entry);
    if (entry.empty()) return;
    const auto tokens = split_white_space(entry);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto token = tokens[i];
      if (ascii_iequals(token, "direct")) continue;
      if (auto eq = token.find('='); eq != std::string_view::npos) {
        const auto name = ascii_lowercase(trim(token.substr(0, eq)));
        const auto address = std::string(trim(token.substr(eq + 1)));
        if (address.empty()) continue;
        if (name == "http") http.push_back(address);
        if (name == "https") https.push_back(address);
        if (name == "socks" || name == "socks5" || name == "socks5h") socks.push_back(address);
        continue;
      }
      const auto keyword = ascii_lowercase(token);
      std::vector<std::string>* list = nullptr;
      if (keyword == "http" || keyword == "proxy") list = &http;
      if (keyword == "https") list = &https;
      if (keyword == "socks" || keyword == "socks5" || keyword == "socks5h") list = &socks;
      const bool dropped = keyword == "socks4" || keyword == "socks4a";
      if (list || dropped) {
        if (i + 1 < tokens.size() && !ascii_iequals(tokens[i + 1], "direct")) {
          ++i;
          if (list) list->emplace_back(tokens[i]);
        }
        continue;
      }
      bare.emplace_back(token);
    }
  });
  std::vector<std::string> out;
  auto add = [&](std::string url) {
    if (std::ranges::find(out, url) == out.end()) out.push_back(std::move(url));
  };
  for (const auto* list : {&https, &http, &bare})
    for (const auto& a : *list) add(with_default_scheme(a, "http"));
  for (const auto& a : socks) add(with_default_scheme(a, "socks5h"));
  return out;
}

ProxyChoice proxy_choice_from(const ProxyEnvVars& vars,
                              const std::optional<SystemProxySettings>& system) {
  if (std::ranges::any_of(vars, [](const auto& v) { return v && !trim(*v).empty(); }))
    return {ProxyChoice::Environment{}};
  if (!system || !system->proxy_server) return {};
  auto urls = parse_proxy_server_list(*system->proxy_server);
  if (urls.empty()) return {};
  return {ProxyChoice::System{std::move(urls.front())}};
}

ProxyChoice choose_proxy() {
  return proxy_choice_from(proxy_env_vars(), system_proxy_settings());
}

ProxyChoice proxy_for_host(const ProxySources& sources, std::string_view host) {
  const auto& exceptions = sources.system ? sources.system->exceptions : std::nullopt;
  if (host_bypasses_proxy(host, exceptions, sources.no_proxy)) return {};
  return proxy_choice_from(sources.vars, sources.system);
}

ProxyChoice proxy_for_host(std::string_view host) {
  return proxy_for_host(read_proxy_sources(), host);
}

std::vector<std::string> resolve_proxy_for(const ProxySources& sources, std::string_view host,
                                           bool proxy_loopback) {
  const bool loopback_proxied = proxy_loopback || exceptions_proxy_loopback(sources.system);
  if (is_loopback_host(host) && !loopback_proxied) return {};
  const auto& exceptions = sources.system ? sources.system->exceptions : std::nullopt;
  if (host_bypasses_proxy(host, exceptions, sources.no_proxy)) return {};
  std::vector<std::string> list;
  for (const auto& v : sources.vars) {
    if (!v) continue;
    const auto value = trim(*v);
    if (!value.empty()) push_proxy_candidate(list, with_default_scheme(value, "http"));
  }
  if (sources.system && sources.system->proxy_server) {
    for (auto& url : parse_proxy_server_list(*sources.system->proxy_server))
      push_proxy_candidate(list, std::move(url));
  }
  return list;
}

std::vector<std::string> resolve_proxy_for(std::string_view host, std::uint16_t /*port*/,
                                           bool proxy_loopback) {
  return resolve_proxy_for(read_proxy_sources(), host, proxy_loopback);
}

}  // namespace kesu::proxy
