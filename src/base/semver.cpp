/*
 * Parses version texts of the form major.minor.patch, with optional dot-separated pre-release
 * identifiers after a '-' and build identifiers after a '+'. It also writes versions back as text
 * and orders them. Parsing cuts off the build part at the first '+' before it looks for the first
 * '-', so a '-' inside build metadata stays in the build part. Precedence compares the three
 * numbers and then the pre-release identifiers, and the full comparison breaks remaining ties by
 * build identifiers.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

namespace quorvane {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Rejects leading zeros such as "01" but allows a lone "0". A value past 2^64-1 makes from_chars
  // fail, so it gives no value instead of wrapping.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Always returns at least one part, and an empty input or a doubled or trailing dot yields empty
// parts, e.g. "1..2" gives "1", "", "2". The callers' digit and character checks reject those
// empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones, which compare in
// ASCII order; a shorter list that is a prefix of a longer one ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // Compared as digit strings, so numbers beyond 64 bits still order; build metadata may
      // carry leading zeros, which then decide only between numerically equal identifiers.
      std::string_view x = a[i], y = b[i];
      // An all-zero identifier becomes empty. "007" and "7" both become "7" and tie on length and
      // digits, so the raw comparison after that ranks "007" below "7".
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When every shared position ties, the shorter list ranks lower, and two empty lists are equal.
  return a.size() <=> b.size();
}

}  // namespace

// E.g. pre {"rc","1"} and build {"7"} on 1.2.3 give "1.2.3-rc.1+7".
std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i)
    out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i)
    out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view build, pre;
  bool has_build = false, has_pre = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : split_dots(pre)) {
      if (!identifier_chars(id)) return std::nullopt;
      // Numeric pre-release identifiers may not carry leading zeros, while build identifiers may,
      // since the build loop below does not check for them.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (auto id : split_dots(build)) {
      if (!identifier_chars(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  // Build metadata decides only when precedence ties, e.g. "1.0.0+a" and "1.0.0+b" have equal
  // precedence but differ here.
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace quorvane
