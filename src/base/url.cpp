// The URL parser's state machine, the serialiser and the form-encoded parser.

#include "base/url.hpp"

#include "base/url_detail.hpp"
#include "base/utf8.hpp"

namespace quorvane::url {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::is_double_dot_segment;
using detail::is_single_dot_segment;

// Returned by at() for any position outside the input; it is negative, so it can never equal a
// byte, which at() always yields as 0 to 255.
constexpr int kEof = -1;

// The URL record that the state machine fills in (https://url.spec.whatwg.org/#concept-url), its
// components already serialised; it becomes a Url through the serialiser.
struct Record {
  std::string scheme;
  std::string username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/seg/seg", or the opaque path
  // When set, path holds the text after the scheme's ":" as one piece rather than "/"-separated
  // segments, and the serialiser writes no "/." guard for it.
  bool opaque_path = false;
  std::optional<std::string> query, fragment;
};

// One state per state of the basic URL parser; run() switches on the current one for each step.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// https://url.spec.whatwg.org/#special-scheme
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Two code points: an ASCII letter, then ":" or "|" (only ":" when normalized).
// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  // For example "C|" passes when not normalized, while "C:" passes either way and "CC" or "C:x"
  // never do.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  // "c:", "c:/x" and "c:?q" start with a drive letter, but "c:x" does not, because the third byte
  // must end the segment.
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The first segment of a serialised path (without its "/"), or "" when there is none.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const std::size_t end = path.find('/', 1);
  // Assumes the path begins with "/": "/C:/a" finds the slash at 3 and gives "C:", while "/a" has
  // no second slash and gives "a".
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// https://url.spec.whatwg.org/#concept-basic-url-parser, without a state override: the input is
// already trimmed and without tabs and newlines.
class Parser {
 public:
  // Only a view of the input is kept, so the text must outlive the parser; base may be null.
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  std::optional<Record> run();

 private:
  // Casting through unsigned char keeps bytes from 0x80 up positive, so they never compare equal
  // to kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  // The input from the pointer on.
  std::string_view rest() const {
    return pointer_ < size() ? input_.substr(static_cast<std::size_t>(pointer_))
                             : std::string_view{};
  }
  bool remaining_starts_with(char c) const {
    // Looks at the byte after the pointer, not the one under it.
    return at(pointer_ + 1) == static_cast<unsigned char>(c);
  }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    std::string& path = url_.path;
    // A file path that is exactly a normalized drive letter, such as "/C:", is never shortened, so
    // ".." cannot climb above the drive.
    if (url_.scheme == "file" && path.size() == 3 &&
        is_windows_drive_letter(first_segment(path), true)) {
      return;
    }
    const std::size_t slash = path.rfind('/');
    // Drops the last segment with its slash: "/a/b" becomes "/a" and "/a" becomes ""; an empty
    // path stays empty.
    if (slash != std::string::npos) path.resize(slash);
  }

  // Appends the bytes from the pointer up to the first stop byte or the end, percent-encoding
  // those of the set, and leaves the pointer on the last byte taken. Runs are copied whole.
  template <class Stop>
  void take_run(std::string& out, EncodeSet set, Stop stop) {
    const std::size_t n = input_.size();
    std::size_t i = static_cast<std::size_t>(pointer_), run = i;
    // Callers invoke this only on a byte that is not a stop byte, so at least one byte is taken.
    for (; i < n && !stop(input_[i]); ++i) {
      const auto b = static_cast<unsigned char>(input_[i]);
      if (detail::in_set(b, set)) {
        // The clean bytes before an encoded one are flushed in a single append, then the run
        // restarts after it.
        out.append(input_.substr(run, i - run));
        detail::append_percent_byte(out, b);
        run = i + 1;
      }
    }
    out.append(input_.substr(run, i - run));
    // Stopping one short means the loop's increment lands on the stop byte, or on the end, which
    // the current state then handles: "a b/c" with space in the set gives "a%20b" and the next
    // step sees "/".
    pointer_ = static_cast<std::ptrdiff_t>(i) - 1;
  }

  // Appends the bytes from the pointer up to the first stop byte or the end, and leaves the
  // pointer on the last byte taken.
  template <class Stop>
  void take_plain(std::string& out, Stop stop) {
    const std::size_t n = input_.size();
    std::size_t i = static_cast<std::size_t>(pointer_);
    const std::size_t start = i;
    while (i < n && !stop(input_[i]))
      ++i;
    out.append(input_.substr(start, i - start));
    pointer_ = static_cast<std::ptrdiff_t>(i) - 1;
  }

  bool special() const { return special_; }
  // Caching whether the scheme is special spares each step a string comparison; every scheme
  // change must go through here to keep the flag right.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }

  std::string_view input_;
  const Url* base_;
  // The record is moved out when run() returns, so each Parser runs once.
  Record url_;
  bool special_ = false;
  std::ptrdiff_t pointer_ = 0;  // may step to -1 to start over
};

std::optional<Record> Parser::run() {
  State state = State::scheme_start;
  // Holds the scheme, then the authority text, host, port digits or current path segment; every
  // state that finishes with it clears it.
  std::string buffer;
  buffer.reserve(input_.size());
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Moves the pointer back by one; the loop's increment brings it to the same byte again.
  auto back = [&] { --pointer_; };

  // Each step handles the byte under the pointer, or kEof once past the end; since back() at the
  // end steps to the last byte and the increment returns past it, several states can see kEof in
  // turn before the check below ends the loop.
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      // https://url.spec.whatwg.org/#scheme-start-state
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // Not a letter: there is no scheme, and no_scheme sees the same byte.
          back();
        }
        break;

      // https://url.spec.whatwg.org/#scheme-state
      case State::scheme:
        if (c != kEof &&
            (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
             c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme() == url_.scheme) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++pointer_;
          } else {
            url_.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No ":" ended the scheme, so the whole input is read again as relative: "abc/def"
          // restarts at "a" in no_scheme.
          pointer_ = -1;  // start over from the first byte
        }
        break;

      // https://url.spec.whatwg.org/#no-scheme-state
      case State::no_scheme:
        // A relative input needs a base, and against a base with an opaque path only a lone
        // fragment can be resolved.
        if (!base_ || (base_->has_opaque_path() && c != '#')) return std::nullopt;
        if (base_->has_opaque_path() && c == '#') {
          set_scheme(std::string(base_->scheme()));
          url_.path = base_->path();
          url_.opaque_path = true;
          url_.query = base_->query();
          url_.fragment.emplace();
          state = State::fragment;
        } else if (base_->scheme() != "file") {
          state = State::relative;
          back();
        } else {
          state = State::file;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#special-relative-or-authority-state
      case State::special_relative_or_authority:
        // Both slashes are consumed here, pointer plus loop increment, so the authority starts at
        // the third byte.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::relative;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#path-or-authority-state
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#relative-state
      case State::relative:
        set_scheme(std::string(base_->scheme()));
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url_.username = base_->username();
          url_.password = base_->password();
          url_.host = base_->host();
          url_.port = base_->port();
          url_.path = base_->path();
          url_.query = base_->query();
          if (c == '?') {
            url_.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // "c" against the base path "/a/b" shortens it to "/a", and the path state then
            // appends "/c".
            shorten_path();
            state = State::path;
            back();
          }
        }
        break;

      // https://url.spec.whatwg.org/#relative-slash-state
      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash means a path from the root under the base's authority.
          url_.username = base_->username();
          url_.password = base_->password();
          url_.host = base_->host();
          url_.port = base_->port();
          state = State::path;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-slashes-state
      case State::special_authority_slashes:
        // Consumes "//" when present; otherwise the byte is read again. Either way any further
        // slashes are skipped next, so "http:/x" and "http:x" still reach the authority.
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          back();
        }
        state = State::special_authority_ignore_slashes;
        break;

      // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#authority-state
      case State::authority:
        if (c == '@') {
          // A second "@" makes the earlier one part of the userinfo: it is recorded as "%40" at
          // the front of the new run, which then continues whichever of username or password was
          // being filled.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" separates username from password; later ones are encoded into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          const bool special_scheme = special();
          take_plain(buffer, [special_scheme](char b) {
            return b == '@' || b == '/' || b == '?' || b == '#' || (special_scheme && b == '\\');
          });
        }
        break;

      // https://url.spec.whatwg.org/#host-state
      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url_.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          back();
          // Special schemes need a host; other schemes accept an empty one.
          if (special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url_.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else if (c == '[' || c == ']' || c == ':') {  // a ":" gets here only inside brackets
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        } else {
          const bool special_scheme = special();
          take_plain(buffer, [special_scheme](char b) {
            return b == ':' || b == '[' || b == ']' || b == '/' || b == '?' || b == '#' ||
                   (special_scheme && b == '\\');
          });
        }
        break;

      // https://url.spec.whatwg.org/#port-state
      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit fails a long digit string before the value can wrap;
              // "65536" fails and "0080" reads as 80.
              if (port > 65535) return std::nullopt;
            }
            const auto fallback = default_port(url_.scheme);
            if (fallback && *fallback == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          back();
        } else {
          // Any other byte, as in "h:8a", fails the parse.
          return std::nullopt;
        }
        break;

      // https://url.spec.whatwg.org/#file-state
      case State::file:
        set_scheme("file");
        // File URLs always have a host, empty unless set below.
        url_.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme() == "file") {
          url_.host = base_->host();
          url_.path = base_->path();
          url_.query = base_->query();
          if (c == '?') {
            url_.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // An input that begins with its own drive letter throws away the base path rather than
            // resolving against it.
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path();
            } else {
              url_.path.clear();
            }
            state = State::path;
            back();
          }
        } else {
          state = State::path;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#file-slash-state
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme() == "file") {
            url_.host = base_->host();
            const std::string_view first = first_segment(base_->path());
            if (!starts_with_windows_drive_letter(rest()) && is_windows_drive_letter(first, true)) {
              url_.path.push_back('/');
              url_.path.append(first);
            }
          }
          state = State::path;
          back();
        }
        break;

      // https://url.spec.whatwg.org/#file-host-state
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url_.host.emplace();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return std::nullopt;
            // "localhost" is stored as the empty host.
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      // https://url.spec.whatwg.org/#path-start-state
      case State::path_start:
        if (special()) {
          state = State::path;
          // The slash that starts the path is consumed here, since the path state adds its own "/"
          // before each segment.
          if (c != '/' && c != '\\') back();
        } else if (c == '?') {
          url_.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') back();
        }
        break;

      // https://url.spec.whatwg.org/#path-state
      case State::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          // Whether the segment ended with a slash decides whether "." and ".." leave a trailing
          // "/": "/a/b/.." becomes "/a/", and "/a/b/../c" becomes "/a/c".
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            if (!slash) url_.path.push_back('/');
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url_.path.push_back('/');
          } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) {
              // A first file segment "C|" is normalized to "C:".
              buffer[1] = ':';
            }
            url_.path.push_back('/');
            url_.path.append(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::fragment;
          }
        } else {
          const bool special_scheme = special();
          // Segment bytes are percent-encoded with the path set as they are collected.
          take_run(buffer, EncodeSet::path, [special_scheme](char b) {
            return b == '/' || b == '?' || b == '#' || (special_scheme && b == '\\');
          });
        }
        break;

      // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
      case State::opaque_path:
        if (c == '?') {
          url_.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost when the URL is read back.
          const int next = at(pointer_ + 1);
          url_.path.append(next == '?' || next == '#' ? "%20" : " ");
        } else if (c != kEof) {
          // Other bytes of an opaque path are encoded only against the C0 control set.
          append_encoded(url_.path, static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      // https://url.spec.whatwg.org/#query-state
      case State::query:
        if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // Special schemes encode their queries with a wider set.
          take_run(*url_.query, special() ? EncodeSet::special_query : EncodeSet::query,
                   [](char b) { return b == '#'; });
        }
        break;

      // https://url.spec.whatwg.org/#fragment-state
      case State::fragment:
        // The fragment runs to the end of the input, so its stop test never fires.
        if (c != kEof) take_run(*url_.fragment, EncodeSet::fragment, [](char) { return false; });
        break;
    }
    if (pointer_ >= size()) break;  // still at the end after this step
  }
  return std::move(url_);
}

// https://url.spec.whatwg.org/#concept-url-serializer
Url serialize(const Record& record) {
  // The capacity is the sum of the components plus a margin for separators and port digits.
  detail::UrlWriter writer(record.scheme.size() + record.username.size() + record.password.size() +
                           (record.host ? record.host->size() : 0) + record.path.size() +
                           (record.query ? record.query->size() : 0) +
                           (record.fragment ? record.fragment->size() : 0) + 16);
  std::string& out = writer.out();
  out += record.scheme;
  writer.end_scheme();
  if (record.host) {
    writer.start_authority();
    // Userinfo is written only when either part is set, and the ":" only for a non-empty password,
    // so an empty password leaves "u@h".
    if (!record.username.empty() || !record.password.empty()) {
      out += record.username;
      writer.end_username();
      if (!record.password.empty()) {
        out.push_back(':');
        out += record.password;
      }
      writer.end_userinfo();
    }
    out += *record.host;
    writer.end_host(record.port);
  } else if (!record.opaque_path && record.path.starts_with("//")) {
    // For example a hostless path "//p" serialises as "web+x:/.//p".
    out += "/.";  // keeps "//x" from being read back as a host
  }
  writer.start_path();
  out += record.path;
  if (record.query) {
    writer.start_query();
    out += *record.query;
  }
  if (record.fragment) {
    writer.start_fragment();
    out += *record.fragment;
  }
  return std::move(writer).finish(record.opaque_path);
}

bool is_c0_or_space(char c) {
  // Covers the space and every C0 control, those at 0x20 and below.
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string_view Url::username() const {
  // Without a host there is no authority, and so no userinfo.
  return has_host_ ? view(scheme_end_ + 3, username_end_) : std::string_view();
}

std::string_view Url::password() const {
  // Between the ":" after the username and the "@" before the host.
  return has_host_ && host_start_ > username_end_ + 1 ? view(username_end_ + 1, host_start_ - 1)
                                                      : std::string_view();
}

std::optional<std::string_view> Url::host() const {
  if (!has_host_) return std::nullopt;
  return view(host_start_, host_end_);
}

std::string_view Url::path() const {
  // The path ends where the query starts, else where the fragment starts, else at the end of the
  // href.
  const std::size_t end = query_start_ != kNone      ? query_start_
                          : fragment_start_ != kNone ? fragment_start_
                                                     : href_.size();
  return view(path_start_, end);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  // The offsets point at the "?" and "#", so one is added to leave the "?" out.
  return view(query_start_ + 1, fragment_start_ != kNone ? fragment_start_ : href_.size());
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return view(fragment_start_ + 1, href_.size());
}

bool Url::special() const {
  return is_special_scheme(scheme());
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  return detail::default_port_of(scheme);
}

std::optional<Url> detail::parse_with_state_machine(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go wherever they are.
  while (!input.empty() && is_c0_or_space(input.front()))
    input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back()))
    input.remove_suffix(1);
  // One scan decides both rewrites, so input with neither is parsed without a copy.
  bool has_tab_or_newline = false, has_non_ascii = false;
  for (char c : input) {
    has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
    has_non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  std::string cleaned;
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    // The view now points into cleaned, which lives until the parse below has finished.
    input = cleaned;
  }
  if (has_non_ascii && !utf8::is_valid(input)) {
    // Bytes that are not valid UTF-8 are replaced by a lossy decode before parsing.
    cleaned = utf8::decode_lossy(input);
    input = cleaned;
  }
  auto record = Parser(input, base).run();
  if (!record) return std::nullopt;
  return serialize(*record);
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  // The fast path is given no base; when it returns nothing the full state machine runs.
  if (auto url = detail::parse_fast_path(input)) return url;
  return detail::parse_with_state_machine(input, base);
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode
void percent_encode(std::string_view text, EncodeSet set, std::string& out) {
  // Each byte is encoded on its own, so the text is taken as UTF-8 already.
  for (char c : text)
    append_encoded(out, c, set);
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%" must be followed by two hex digits: "%41" becomes "A", while "%4" or "%zz" are copied as
    // they are.
    if (text[i] == '%' && i + 2 < text.size() && detail::hex_value(text[i + 1]) >= 0 &&
        detail::hex_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(detail::hex_value(text[i + 1]) * 16 + detail::hex_value(text[i + 2])));
      // Skips the two hex digits just decoded.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

std::string decode_form_part(std::string_view part) {
  std::string bytes(part);
  for (char& c : bytes) {
    // Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc"
    // decodes to "a b+c".
    if (c == '+') c = ' ';
  }
  bytes = percent_decode(bytes);
  // Decoded bytes that are not valid UTF-8 are replaced by a lossy decode.
  return utf8::is_valid(bytes) ? bytes : utf8::decode_lossy(bytes);
}

// Calls f(name, value) for each raw (still encoded) pair until f returns true; decode_form_part
// then decodes each.
// https://url.spec.whatwg.org/#concept-urlencoded-parser
template <class F>
void for_each_form_pair(std::string_view text, F&& f) {
  std::size_t start = 0;
  // Using <= lets the last part, after the final "&", be read; empty text gives one empty part,
  // which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    // Empty parts, as between "&&", yield no pair.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    // A part with no "=" gives an empty value, and only the first "=" splits, so "a=b=c" has the
    // value "b=c".
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (f(name, value)) return;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Returning false walks every pair; duplicates are kept in input order.
  for_each_form_pair(text, [&](std::string_view name, std::string_view value) {
    pairs.emplace_back(decode_form_part(name), decode_form_part(value));
    return false;
  });
  return pairs;
}

std::optional<std::string> query_value(const Url& url, std::string_view key) {
  const auto query = url.query();
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  for_each_form_pair(*query, [&](std::string_view name, std::string_view value) {
    // The key is compared with the decoded name, so it must be passed decoded; the first match
    // wins, so "a=1&a=2" gives "1".
    if (decode_form_part(name) != key) return false;
    found = decode_form_part(value);
    return true;
  });
  // Stays empty when the query lacks the key; a name with no "=" yields an empty string.
  return found;
}

}  // namespace quorvane::url
