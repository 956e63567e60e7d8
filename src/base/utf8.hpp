#pragma once
// UTF-8 helpers: lossy decoding, validity, Unicode White_Space trimming and splitting.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::utf8 {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid(std::string_view bytes);

// For bytes that arrive in pieces: the length of the longest prefix that ends on a character
// boundary, when every character in it is well-formed and the bytes after it could still begin
// one; npos when no continuation could make the bytes well-formed.
std::size_t whole_characters(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space at either end. The text must be valid UTF-8.
std::string_view trim(std::string_view text);

// The words of a text separated by runs of White_Space; none is empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// The last `count` Unicode scalar values of a valid UTF-8 text (all of it when shorter).
std::string_view last_scalars(std::string_view text, std::size_t count);

}  // namespace quorvane::utf8
