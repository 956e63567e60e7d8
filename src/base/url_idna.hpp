#pragma once
// Domains outside ASCII to their ASCII form (UTS 46 ToASCII, nontransitional, with the Bidi and
// joiner checks and without the STD3 rules or DNS's hyphen and length rules). Not part of the
// interface: domain_to_ascii() tries the short way first and ICU for what it declines.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::url::detail {

// ICU's UTS 46 processing: mapping, normalisation, the checks of each label (Punycode labels
// decoded and checked too) and Punycode encoding. Nothing when an error remains.
std::optional<std::string> domain_to_ascii_icu(std::string_view domain);

// The same result as domain_to_ascii_icu() for the domains whose every label holds only ASCII
// letters, digits and hyphens and code points that mapping and normalisation leave as they are,
// with no joiner and no mark at a label's start, every label meeting the Bidi rule in a Bidi
// domain, and no label starting with "xn--". Every other domain, and each label too long for ICU's
// Punycode, is declined with std::nullopt: the answer is ICU's.
std::optional<std::string> domain_to_ascii_fast(std::string_view domain);
// The same, appended to `out`; false, with `out` as it was, when declined.
bool append_domain_to_ascii_fast(std::string_view domain, std::string& out);

}  // namespace quorvane::url::detail
