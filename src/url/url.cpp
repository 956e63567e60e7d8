// The URL parser's state machine, which writes a URL's serialisation as it reads the input, and
// the form-encoded parser.

#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"
#include "url/url_detail.hpp"

namespace quorvane::url {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::is_double_dot_segment;
using detail::is_single_dot_segment;

constexpr int kEof = -1;

// What a byte is to the state machine: the low eight bits say which encode sets hold it (one bit
// per EncodeSet, as in kEncodeSets), the others where a component ends.
enum : std::uint16_t {
  kSlash = 1u << 8,      // "/"
  kBackslash = 1u << 9,  // "\", a slash in special URLs
  kQuestion = 1u << 10,  // "?"
  kHash = 1u << 11,      // "#"
  kSpace = 1u << 12,     // " ", which an opaque path keeps unless "?" or "#" follows
  kAt = 1u << 13,        // "@", which ends the userinfo
};

constexpr std::array<std::uint16_t, 256> kBytes = [] {
  std::array<std::uint16_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = detail::kEncodeSets[c];
  table['/'] |= kSlash;
  table['\\'] |= kBackslash;
  table['?'] |= kQuestion;
  table['#'] |= kHash;
  table[' '] |= kSpace;
  table['@'] |= kAt;
  return table;
}();

constexpr std::uint16_t bit(EncodeSet set) {
  return static_cast<std::uint16_t>(1u << static_cast<int>(set));
}

// https://url.spec.whatwg.org/#special-scheme
bool is_special_scheme(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      return scheme == "ws";
    case 3:
      return scheme == "wss" || scheme == "ftp";
    case 4:
      return scheme == "http" || scheme == "file";
    case 5:
      return scheme == "https";
    default:
      return false;
  }
}

// Two code points: an ASCII letter, then ":" or "|" (only ":" when normalized).
// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The first segment of a serialised path (without its "/"), or "" when there is none.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// A dot segment is at most six bytes ("%2e%2e") and starts with "." or "%".
bool may_be_dot_segment(std::string_view s) {
  return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%');
}

enum class State : std::uint8_t {
  scheme_start,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
  done,
  failure,
};

// https://url.spec.whatwg.org/#concept-basic-url-parser, without a state override: the input is
// already trimmed and without tabs and newlines. The URL is written straight into the buffer of
// its serialisation (https://url.spec.whatwg.org/#concept-url-serializer), component after
// component. Each state takes its whole run of input at once: the bytes that stay as they are
// are found with one table look-up each and copied in one piece.
class Parser {
 public:
  // `capacity`: what the serialisation is expected to need at most.
  Parser(std::string_view input, const Url* base, std::size_t capacity)
      : input_(input), base_(base), writer_(capacity) {}

  std::optional<Url> run();

 private:
  using FromBase = detail::UrlWriter::FromBase;

  int at(std::size_t i) const {
    return i < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string& out() { return writer_.out(); }

  // The first byte from `from` on that has a bit of `bits`; the input's size if none has. Eight
  // bytes are looked up at a time while none of them has.
  std::size_t skip(std::size_t from, std::uint16_t bits) const {
    const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
    const std::size_t n = input_.size();
    while (from + 8 <= n &&
           ((kBytes[data[from]] | kBytes[data[from + 1]] | kBytes[data[from + 2]] |
             kBytes[data[from + 3]] | kBytes[data[from + 4]] | kBytes[data[from + 5]] |
             kBytes[data[from + 6]] | kBytes[data[from + 7]]) &
            bits) == 0) {
      from += 8;
    }
    while (from < n && (kBytes[data[from]] & bits) == 0)
      ++from;
    return from;
  }

  // Appends the input from `from` up to the first byte with a bit of `stops` (or the end),
  // percent-encoding the bytes of `set`, and gives where it stopped. The bytes between two
  // encoded ones are appended in one piece.
  std::size_t append_run(std::size_t from, EncodeSet set, std::uint16_t stops) {
    const char* data = input_.data();
    const std::size_t n = input_.size();
    const std::uint16_t mask = bit(set) | stops;
    std::string& text = out();
    std::size_t run = from, i = from;
    for (;;) {
      i = skip(i, mask);
      if (i == n || (kBytes[static_cast<unsigned char>(data[i])] & stops)) break;
      text.append(data + run, i - run);
      run = i;
      i = encoded_end(i, set, stops);
      detail::append_percent_bytes(text, input_.substr(run, i - run));
      run = i;
    }
    text.append(data + run, i - run);
    return i;
  }

  // The end of the bytes from `from` on that are encoded by the set (a word outside ASCII is
  // one such run).
  std::size_t encoded_end(std::size_t from, EncodeSet set, std::uint16_t stops) const {
    const std::size_t n = input_.size();
    while (from < n) {
      const std::uint16_t kind = kBytes[static_cast<unsigned char>(input_[from])];
      if ((kind & stops) || (kind & bit(set)) == 0) break;
      ++from;
    }
    return from;
  }

  // Appends the text percent-encoded by the set.
  void append_encoded_text(std::string_view text, EncodeSet set) {
    std::string& buffer = out();
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!detail::in_set(static_cast<unsigned char>(text[i]), set)) continue;
      buffer.append(text.substr(run, i - run));
      detail::append_percent_byte(buffer, static_cast<unsigned char>(text[i]));
      run = i + 1;
    }
    buffer.append(text.substr(run));
  }

  // The bytes that end an authority, a host or a path segment.
  std::uint16_t segment_stops() const {
    return kSlash | kQuestion | kHash | (special_ ? kBackslash : 0);
  }

  void take_scheme_of(const Url& url) {
    special_ = url.special();
    file_ = url.scheme() == "file";
  }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    std::string& text = out();
    const std::size_t start = writer_.path_start();
    if (text.size() == start) return;
    if (file_ && text.size() == start + 3 &&
        is_windows_drive_letter(std::string_view(text).substr(start + 1), true)) {
      return;
    }
    text.resize(text.rfind('/'));
  }

  // A file URL's empty host: "//", no userinfo, no port.
  void write_empty_host() {
    writer_.start_authority();
    writer_.end_host(std::nullopt);
  }

  State scheme_start();
  State authority();
  State file();
  State file_slash();
  State file_host();
  State path();
  State opaque_path();
  // Where a path that ended at `c` ("?", "#" or the input's end) goes on.
  State after_path(int c) {
    if (c == '?') {
      writer_.start_query();
      return State::query;
    }
    if (c == '#') {
      writer_.start_fragment();
      return State::fragment;
    }
    return State::done;
  }

  std::string_view input_;
  const Url* base_;
  detail::UrlWriter writer_;
  bool special_ = false, file_ = false, opaque_path_ = false;
  std::size_t pointer_ = 0;
};

// https://url.spec.whatwg.org/#scheme-start-state and https://url.spec.whatwg.org/#scheme-state:
// the scheme is its run of letters, digits, "+", "-" and "." up to a ":".
State Parser::scheme_start() {
  const std::size_t n = input_.size();
  if (n == 0 || !is_ascii_alpha(input_[0])) return State::no_scheme;
  std::size_t end = 1;
  while (end < n && (is_ascii_alpha(input_[end]) || is_ascii_digit(input_[end]) ||
                     input_[end] == '+' || input_[end] == '-' || input_[end] == '.')) {
    ++end;
  }
  if (end == n || input_[end] != ':') return State::no_scheme;
  std::string& text = out();
  for (std::size_t i = 0; i < end; ++i)
    text.push_back(ascii_lower(input_[i]));
  const std::string_view scheme(text);
  special_ = is_special_scheme(scheme);
  file_ = scheme == "file";
  const bool same_as_base = base_ && base_->scheme() == scheme;
  writer_.end_scheme();
  pointer_ = end + 1;
  if (file_) return State::file;
  if (special_) {
    return same_as_base ? State::special_relative_or_authority : State::special_authority_slashes;
  }
  if (at(pointer_) == '/') {
    ++pointer_;
    return State::path_or_authority;
  }
  return State::opaque_path;
}

// https://url.spec.whatwg.org/#authority-state, https://url.spec.whatwg.org/#host-state and
// https://url.spec.whatwg.org/#port-state: the userinfo is what comes before the authority's last
// "@", the host what follows up to a ":" outside brackets, the port what follows that.
State Parser::authority() {
  writer_.start_authority();
  const std::uint16_t stops = segment_stops();
  const std::size_t start = pointer_;
  // The authority's end, and its last "@" on the way.
  std::size_t end = start, at_sign = std::string_view::npos;
  for (;; ++end) {
    end = skip(end, stops | kAt);
    if (at(end) != '@') break;
    at_sign = end - start;
  }
  std::size_t host_start = start;
  const std::string_view authority = input_.substr(start, end - start);
  if (at_sign != std::string_view::npos) {
    if (at_sign + 1 == authority.size()) return State::failure;  // no host
    const std::string_view userinfo = authority.substr(0, at_sign);
    const std::size_t colon = userinfo.find(':');
    const std::string_view username = userinfo.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!username.empty() || !password.empty()) {
      append_encoded_text(username, EncodeSet::userinfo);
      writer_.end_username();
      if (!password.empty()) {
        out().push_back(':');
        append_encoded_text(password, EncodeSet::userinfo);
      }
      writer_.end_userinfo();
    }
    host_start = start + at_sign + 1;
  }

  // The host ends at the first ":" outside brackets, which are followed byte by byte only when a
  // "[" comes before the first ":".
  const std::string_view rest = input_.substr(host_start, end - host_start);
  std::size_t length = std::min(rest.find(':'), rest.size());
  if (rest.substr(0, length).find('[') != std::string_view::npos) {
    bool inside_brackets = false;
    for (length = 0; length < rest.size(); ++length) {
      const char c = rest[length];
      if (c == '[') {
        inside_brackets = true;
      } else if (c == ']') {
        inside_brackets = false;
      } else if (c == ':' && !inside_brackets) {
        break;
      }
    }
  }
  const std::size_t host_end = host_start + length;
  const std::string_view host = input_.substr(host_start, host_end - host_start);
  if (host.empty() && (special_ || host_end < end)) return State::failure;
  if (!detail::append_host(host, !special_, out())) return State::failure;

  std::optional<std::uint16_t> port;
  if (host_end < end) {  // a ":" and the port
    std::uint32_t value = 0;
    for (std::size_t i = host_end + 1; i < end; ++i) {
      if (!is_ascii_digit(input_[i])) return State::failure;
      value = value * 10 + static_cast<std::uint32_t>(input_[i] - '0');
      if (value > 65535) return State::failure;
    }
    if (host_end + 1 < end && detail::default_port_of(writer_.scheme()) != value) {
      port = static_cast<std::uint16_t>(value);
    }
  }
  writer_.end_host(port);
  pointer_ = end;
  return State::path_start;
}

// https://url.spec.whatwg.org/#file-state
State Parser::file() {
  out().assign("file");
  writer_.end_scheme();
  special_ = file_ = true;
  const int c = at(pointer_);
  if (c == '/' || c == '\\') {
    ++pointer_;
    return State::file_slash;
  }
  if (base_ && base_->scheme() == "file") {
    if (c == '?') {
      writer_.copy_base(*base_, FromBase::path);
      writer_.start_query();
      ++pointer_;
      return State::query;
    }
    if (c == '#') {
      writer_.copy_base(*base_, FromBase::query);
      writer_.start_fragment();
      ++pointer_;
      return State::fragment;
    }
    if (c == kEof) {
      writer_.copy_base(*base_, FromBase::query);
      return State::done;
    }
    if (!starts_with_windows_drive_letter(input_.substr(pointer_))) {
      writer_.copy_base(*base_, FromBase::path);
      shorten_path();
    } else {
      writer_.copy_base(*base_, FromBase::authority);
    }
    return State::path;
  }
  write_empty_host();
  writer_.start_path();
  return State::path;
}

// https://url.spec.whatwg.org/#file-slash-state
State Parser::file_slash() {
  const int c = at(pointer_);
  if (c == '/' || c == '\\') {
    ++pointer_;
    return State::file_host;
  }
  if (base_ && base_->scheme() == "file") {
    writer_.copy_base(*base_, FromBase::authority);
    writer_.start_path();
    const std::string_view first = first_segment(base_->path());
    if (!starts_with_windows_drive_letter(input_.substr(pointer_)) &&
        is_windows_drive_letter(first, true)) {
      out().push_back('/');
      out().append(first);
    }
  } else {
    write_empty_host();
    writer_.start_path();
  }
  return State::path;
}

// https://url.spec.whatwg.org/#file-host-state
State Parser::file_host() {
  const std::size_t end = skip(pointer_, kSlash | kBackslash | kQuestion | kHash);
  const std::string_view host = input_.substr(pointer_, end - pointer_);
  if (is_windows_drive_letter(host)) {
    // Not a host but the path's first segment, which the path state reads from here.
    write_empty_host();
    writer_.start_path();
    return State::path;
  }
  writer_.start_authority();
  if (!host.empty()) {
    const std::size_t host_at = out().size();
    if (!detail::append_host(host, false, out())) return State::failure;
    if (std::string_view(out()).substr(host_at) == "localhost") out().resize(host_at);
  }
  writer_.end_host(std::nullopt);
  pointer_ = end;
  return State::path_start;
}

// https://url.spec.whatwg.org/#path-state, from the start of a segment. The path is copied in
// runs that span segments; a run stops only at a byte to encode, a backslash (written "/"), a
// segment that may be "." or ".." or a drive letter, and the path's end. Neither a dot segment
// nor a drive letter holds a byte that is encoded, so both are recognised in the input.
State Parser::path() {
  const std::uint16_t stops = segment_stops();
  const std::uint16_t mask = bit(EncodeSet::path) | stops;
  const char* data = input_.data();
  std::string& text = out();
  text.push_back('/');  // the first segment's; the others' are copied with the runs
  std::size_t run = pointer_, segment = pointer_;
  for (std::size_t i = pointer_;;) {
    i = skip(i, mask);
    const int c = at(i);
    if (c != kEof && (kBytes[static_cast<unsigned char>(c)] & stops) == 0) {
      text.append(data + run, i - run);
      run = i;
      i = encoded_end(i, EncodeSet::path, stops);
      detail::append_percent_bytes(text, input_.substr(run, i - run));
      run = i;
      continue;
    }
    // The segment from `segment` to i ends here.
    const std::string_view raw = input_.substr(segment, i - segment);
    const bool slash = c == '/' || (special_ && c == '\\');
    if (may_be_dot_segment(raw)) {
      const bool double_dot = is_double_dot_segment(raw);
      if (double_dot || is_single_dot_segment(raw)) {
        text.append(data + run, i - run);
        text.resize(text.size() - raw.size() - 1);  // the segment and its "/"
        if (double_dot) shorten_path();
        if (!slash) text.push_back('/');
        run = i;
      }
    } else if (file_ && is_windows_drive_letter(raw)) {
      text.append(data + run, i - run);
      if (text.size() == writer_.path_start() + 3) text.back() = ':';  // the path's first segment
      run = i;
    }
    if (slash) {
      if (c == '\\') {
        text.append(data + run, i - run);
        text.push_back('/');
        run = i + 1;
      }
      segment = ++i;
      continue;
    }
    text.append(data + run, i - run);
    pointer_ = i + 1;
    return after_path(c);
  }
}

// https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
State Parser::opaque_path() {
  writer_.start_path();
  opaque_path_ = true;
  for (;;) {
    const std::size_t end = append_run(pointer_, EncodeSet::c0_control, kQuestion | kHash | kSpace);
    const int c = at(end);
    pointer_ = end + 1;
    if (c == ' ') {
      // A space just before the query or fragment would be lost when the URL is read back.
      const int next = at(pointer_);
      out().append(next == '?' || next == '#' ? "%20" : " ");
      continue;
    }
    return after_path(c);
  }
}

std::optional<Url> Parser::run() {
  State state = scheme_start();
  while (state != State::done) {
    const int c = at(pointer_);
    switch (state) {
      // https://url.spec.whatwg.org/#no-scheme-state
      case State::no_scheme:
        if (!base_ || (base_->has_opaque_path() && c != '#')) return std::nullopt;
        take_scheme_of(*base_);
        if (base_->has_opaque_path()) {
          writer_.copy_base(*base_, FromBase::query);
          opaque_path_ = true;
          writer_.start_fragment();
          ++pointer_;
          state = State::fragment;
        } else if (!file_) {
          state = State::relative;
        } else {
          state = State::file;
        }
        break;

      // https://url.spec.whatwg.org/#special-relative-or-authority-state
      case State::special_relative_or_authority:
        if (c == '/' && at(pointer_ + 1) == '/') {
          pointer_ += 2;
          state = State::special_authority_ignore_slashes;
        } else {
          state = State::relative;
        }
        break;

      // https://url.spec.whatwg.org/#path-or-authority-state
      case State::path_or_authority:
        if (c == '/') {
          ++pointer_;
          state = State::authority;
        } else {
          writer_.start_path();
          state = State::path;
        }
        break;

      // https://url.spec.whatwg.org/#relative-state
      case State::relative:
        take_scheme_of(*base_);
        if (c == '/' || (special_ && c == '\\')) {
          writer_.copy_base(*base_, FromBase::scheme);
          ++pointer_;
          state = State::relative_slash;
        } else if (c == '?') {
          writer_.copy_base(*base_, FromBase::path);
          writer_.start_query();
          ++pointer_;
          state = State::query;
        } else if (c == '#') {
          writer_.copy_base(*base_, FromBase::query);
          writer_.start_fragment();
          ++pointer_;
          state = State::fragment;
        } else if (c != kEof) {
          writer_.copy_base(*base_, FromBase::path);
          shorten_path();
          state = State::path;
        } else {
          writer_.copy_base(*base_, FromBase::query);
          state = State::done;
        }
        break;

      // https://url.spec.whatwg.org/#relative-slash-state
      case State::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          ++pointer_;
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          ++pointer_;
          state = State::authority;
        } else {
          writer_.copy_base(*base_, FromBase::authority);
          writer_.start_path();
          state = State::path;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-slashes-state
      case State::special_authority_slashes:
        if (c == '/' && at(pointer_ + 1) == '/') pointer_ += 2;
        state = State::special_authority_ignore_slashes;
        break;

      // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
      case State::special_authority_ignore_slashes:
        while (at(pointer_) == '/' || at(pointer_) == '\\')
          ++pointer_;
        state = State::authority;
        break;

      case State::authority:
        state = authority();
        break;

      case State::file:
        state = file();
        break;

      case State::file_slash:
        state = file_slash();
        break;

      case State::file_host:
        state = file_host();
        break;

      // https://url.spec.whatwg.org/#path-start-state
      case State::path_start:
        writer_.start_path();
        if (special_) {
          if (c == '/' || c == '\\') ++pointer_;
          state = State::path;
        } else if (c == '?') {
          writer_.start_query();
          ++pointer_;
          state = State::query;
        } else if (c == '#') {
          writer_.start_fragment();
          ++pointer_;
          state = State::fragment;
        } else if (c != kEof) {
          if (c == '/') ++pointer_;
          state = State::path;
        } else {
          state = State::done;
        }
        break;

      case State::path:
        state = path();
        break;

      case State::opaque_path:
        state = opaque_path();
        break;

      // https://url.spec.whatwg.org/#query-state
      case State::query: {
        const std::size_t end =
            append_run(pointer_, special_ ? EncodeSet::special_query : EncodeSet::query, kHash);
        if (end < input_.size()) {
          writer_.start_fragment();
          pointer_ = end + 1;
          state = State::fragment;
        } else {
          state = State::done;
        }
        break;
      }

      // https://url.spec.whatwg.org/#fragment-state
      case State::fragment:
        append_run(pointer_, EncodeSet::fragment, 0);
        state = State::done;
        break;

      case State::failure:
        return std::nullopt;

      case State::scheme_start:
      case State::done:
        break;
    }
  }
  return std::move(writer_).finish(opaque_path_);
}

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// What the input holds that the parser must deal with before it starts.
struct Holds {
  bool control = false;    // a byte below 0x20: maybe a tab or a newline
  bool non_ascii = false;  // maybe invalid UTF-8
};

// Where the first byte outside ASCII is (the text's size when there is none).
std::size_t first_non_ascii(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
    ++i;
  return i;
}

// Reads the text eight bytes at a time.
Holds look_at(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::uint64_t any = 0, below_space = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    any |= word;
    below_space |= (word - kOnes * 0x20) & ~word;  // the high bit set in a byte below 0x20
  }
  Holds holds{(below_space & kHigh) != 0, (any & kHigh) != 0};
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    holds.control |= b < 0x20;
    holds.non_ascii |= b >= 0x80;
  }
  return holds;
}

}  // namespace

std::string_view Url::username() const {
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
  const std::size_t end = query_start_ != kNone      ? query_start_
                          : fragment_start_ != kNone ? fragment_start_
                                                     : href_.size();
  return view(path_start_, end);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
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
  const Holds holds = look_at(input);
  std::string cleaned;
  if (holds.control && input.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    input = cleaned;
  }
  // ASCII bytes are valid UTF-8 on their own: the check starts at the first other byte.
  if (holds.non_ascii && !utf8::is_valid(input.substr(first_non_ascii(input)))) {
    cleaned = utf8::decode_lossy(input);
    input = cleaned;
  }
  // Room for the input and the base, once; with bytes outside ASCII, which are written "%XX",
  // for three times the input.
  const std::size_t capacity =
      input.size() * (holds.non_ascii ? 3 : 1) + (base ? base->href().size() : 0) + 16;
  return Parser(input, base, capacity).run();
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  if (auto url = detail::parse_fast_path(input)) return url;
  return detail::parse_with_state_machine(input, base);
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode
void percent_encode(std::string_view text, EncodeSet set, std::string& out) {
  for (char c : text)
    append_encoded(out, c, set);
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && detail::hex_value(text[i + 1]) >= 0 &&
        detail::hex_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(detail::hex_value(text[i + 1]) * 16 + detail::hex_value(text[i + 2])));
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
    if (c == '+') c = ' ';
  }
  bytes = percent_decode(bytes);
  return utf8::is_valid(bytes) ? bytes : utf8::decode_lossy(bytes);
}

// Calls f(name, value) for each raw (still encoded) pair until f returns true; decode_form_part
// then decodes each.
// https://url.spec.whatwg.org/#concept-urlencoded-parser
template <class F>
void for_each_form_pair(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (f(name, value)) return;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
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
    if (decode_form_part(name) != key) return false;
    found = decode_form_part(value);
    return true;
  });
  return found;
}

}  // namespace quorvane::url
