#include "base/url/url.h"

#include <cstddef>

#include "base/text.h"
#include "base/url/percent.h"

namespace kesu::base::url {

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "C:" or "C|"; a normalized one has ":".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter followed by the end or by one of "/\?#".
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The input after removing leading and trailing C0 controls and spaces and every tab and
// newline; ill-formed UTF-8 first reads as U+FFFD.
std::string preprocess(std::string_view raw) {
  std::string repaired;
  if (!base::text::is_valid_utf8(raw)) {
    repaired = base::text::decode_utf8_lossy(raw);
    raw = repaired;
  }
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The basic URL parser's state machine, one state per case, over the bytes of the input (every
// decision is on ASCII; other bytes are only copied or percent-encoded).
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  std::expected<Url, std::string> run();

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // The input from the current position on.
  std::string_view rest() const {
    return p_ < static_cast<std::ptrdiff_t>(input_.size())
               ? input_.substr(static_cast<std::size_t>(p_))
               : std::string_view{};
  }
  bool special() const { return url_.special_; }
  // "/" always ends a path segment or authority; "\" does too in special schemes.
  bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }

  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  bool path_has_single_segment() const {
    return !url_.path_.empty() && url_.path_.find('/', 1) == std::string::npos;
  }
  static std::string_view first_segment(std::string_view path) {
    if (path.empty()) return {};
    const std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && path_has_single_segment() &&
        is_normalized_windows_drive_letter(first_segment(url_.path_))) {
      return;
    }
    if (!url_.path_.empty()) url_.path_.erase(url_.path_.rfind('/'));
  }
  void push_segment(std::string_view segment) {
    url_.path_ += '/';
    url_.path_ += segment;
  }

  std::string_view input_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
};

std::expected<Url, std::string> Parser::run() {
  using Failure = std::unexpected<std::string>;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  url_.path_.reserve(input_.size());

  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p_;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          url_.special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (at(p_ + 1) == '/') {
            state = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p_ = -1;  // start over from the first byte
        }
        break;

      case State::no_scheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          return Failure("missing-scheme-non-relative-URL");
        }
        if (base_->opaque_path_) {  // and c == '#'
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state = State::fragment;
        } else {
          state = base_->scheme_ != "file" ? State::relative : State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (is_slash(c)) {
          state = State::relative_slash;
        } else {
          copy_base_authority();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        if (is_slash(c)) {
          state = special() ? State::special_authority_ignore_slashes : State::authority;
        } else {
          copy_base_authority();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url_.password_ : url_.username_,
                                   std::string_view(&b, 1), kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return Failure("host-missing");
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Failure("host-missing");
          auto host = parse_host(buffer, !special());
          if (!host) return Failure(std::move(host.error()));
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          --p_;
          if (special() && buffer.empty()) return Failure("host-missing");
          auto host = parse_host(buffer, !special());
          if (!host) return Failure(std::move(host.error()));
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return Failure("port-out-of-range");
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return Failure("port-invalid");
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        url_.special_ = true;
        url_.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::path;
            --p_;
          }
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            const std::string_view base_first = first_segment(base_->path_);
            if (!starts_with_windows_drive_letter(rest()) &&
                is_normalized_windows_drive_letter(base_first)) {
              push_segment(base_first);
            }
          }
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_ = Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return Failure(std::move(host.error()));
            if (host->text == "localhost") host = Host{};
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p_;
        }
        break;

      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            if (!is_slash(c)) push_segment("");
          } else if (is_single_dot_segment(buffer) && !is_slash(c)) {
            push_segment("");
          } else if (!is_single_dot_segment(buffer)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          const char b = static_cast<char>(c);
          append_percent_encoded(buffer, std::string_view(&b, 1), kPathSet);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          const char b = static_cast<char>(c);
          append_percent_encoded(url_.path_, std::string_view(&b, 1), kC0ControlSet);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          const char b = static_cast<char>(c);
          append_percent_encoded(*url_.query_, std::string_view(&b, 1),
                                 special() ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::fragment:
        if (c != kEof) {
          const char b = static_cast<char>(c);
          append_percent_encoded(*url_.fragment_, std::string_view(&b, 1), kFragmentSet);
        }
        break;
    }
    // Stop once a state has run on the end of the input and left the position there.
    if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return std::move(url_);
}

std::expected<Url, std::string> Url::parse(std::string_view input) {
  const std::string text = preprocess(input);
  return Parser(text, nullptr).run();
}

std::expected<Url, std::string> Url::parse(std::string_view input, const Url& base) {
  const std::string text = preprocess(input);
  return Parser(text, &base).run();
}

std::optional<std::string_view> Url::host() const {
  if (!host_) return std::nullopt;
  return std::string_view(host_->text);
}

std::optional<HostKind> Url::host_kind() const {
  if (!host_) return std::nullopt;
  return host_->kind;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + path_.size() + 32 +
              (host_ ? host_->text.size() : 0) + (query_ ? query_->size() : 0) +
              (fragment_ ? fragment_->size() : 0));
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->text;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without "/." the empty first segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "file" || !special_ || !host_) return "null";
  std::string out = scheme_;
  out += "://";
  out += host_->text;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

}  // namespace kesu::base::url
