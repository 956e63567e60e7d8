#pragma once
// Domains outside ASCII to their ASCII form (UTS 46 ToASCII, nontransitional, with the Bidi and
// joiner checks and without the STD3 rules or DNS's hyphen and length rules). Not part of the
// interface: domain_to_ascii() tries the short way first and the long way for what it declines.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::url::detail {

// The long way: ICU's UTS 46 mapping, normalisation and checks of each label (Punycode labels
// decoded and checked too), a piece of whole labels at a time so that the time stays linear in the
// domain's length; then the Bidi rule over the whole domain and Punycode encoding of labels of any
// length. It also holds to two rules of UTS 46 that ICU 72 lacks: a label that decodes from
// Punycode to one beginning with "xn--" is an error, and a label too long for ICU's Punycode
// encoder (over 1,000 UTF-16 units) is not. Nothing when an error remains.
std::optional<std::string> domain_to_ascii_icu(std::string_view domain);

// ICU's own ToASCII of the whole domain in one call, with the same options, as ICU's version
// reads the rules: what the tests and the fuzz target compare the other two ways with. Its time
// grows with the square of a long domain's length.
struct IcuAlone {
  std::optional<std::string> ascii;  // nothing when ICU finds an error
  bool label_too_long = false;       // its Punycode encoder refused a label: no answer
  bool decodes_to_xn = false;        // a label decodes to one beginning with "xn--"
};
IcuAlone domain_to_ascii_icu_alone(std::string_view domain);

// The same result as domain_to_ascii_icu() for the domains whose every label holds only ASCII
// letters, digits and hyphens and code points that mapping and normalisation leave as they are,
// with no joiner and no mark at a label's start, every label meeting the Bidi rule in a Bidi
// domain, and no label starting with "xn--". Every other domain, and each label of more than 100
// code points, is declined with std::nullopt: the answer is the long way's.
std::optional<std::string> domain_to_ascii_fast(std::string_view domain);
// The same, appended to `out`; false, with `out` as it was, when declined.
bool append_domain_to_ascii_fast(std::string_view domain, std::string& out);

}  // namespace quorvane::url::detail
