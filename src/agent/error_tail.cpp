#include "agent/error_tail.hpp"

#include <utility>

#include "agent/agent_event.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {

namespace {

bool ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Where the characters that are not white space begin and end in a text of whole characters;
// both are npos when there are none.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view text) {
  std::size_t first = std::string_view::npos, end = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    bool space;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      space = ascii_white_space(text[i]);
    } else {
      const auto [scalar, bytes] = utf8::first_scalar(text.substr(i));
      space = utf8::is_white_space(scalar);
      length = bytes;
    }
    if (!space) {
      if (first == std::string_view::npos) first = i;
      end = i + length;
    }
    i += length;
  }
  return {first, end};
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

void ErrorTail::append(std::string_view bytes) {
  if (!well_formed_) return;
  std::string joined;
  if (!cut_.empty()) {
    joined = std::move(cut_) + std::string(bytes);
    bytes = joined;
  }
  const std::size_t whole = utf8::whole_characters(bytes);
  if (whole == std::string_view::npos) {
    well_formed_ = false;
    return;
  }
  cut_.assign(bytes.substr(whole));
  std::string_view text = bytes.substr(0, whole);

  const auto [first, end] = content_bounds(text);
  if (first == std::string_view::npos) {  // white space only
    if (begun_) add_spaces(text);         // leading white space is trimmed
    return;
  }
  if (!begun_) text.remove_prefix(first), begun_ = true;
  const std::size_t content_end = end - (whole - text.size());
  kept_ += spaces_;
  kept_.append(text.substr(0, content_end));
  kept_scalars_ += space_scalars_ + scalar_count(text.substr(0, content_end));
  keep_last(kept_, kept_scalars_);
  spaces_.clear();
  space_scalars_ = 0;
  add_spaces(text.substr(content_end));
}

void ErrorTail::add_spaces(std::string_view spaces) {
  spaces_.append(spaces);
  space_scalars_ += scalar_count(spaces);
  keep_last(spaces_, space_scalars_);
}

// Whatever lies more than ERRORS_TAIL_CHARS characters back can never reach the report; it goes
// once it is as long again, so that trimming costs little per character.
void ErrorTail::keep_last(std::string& text, std::size_t& scalars) {
  if (scalars <= 2 * ERRORS_TAIL_CHARS) return;
  text = std::string(utf8::last_scalars(text, ERRORS_TAIL_CHARS));
  scalars = ERRORS_TAIL_CHARS;
}

std::string ErrorTail::finish() const {
  if (!well_formed_ || !cut_.empty()) return std::string();
  return std::string(utf8::last_scalars(kept_, ERRORS_TAIL_CHARS));
}

}  // namespace quorvane::agent
