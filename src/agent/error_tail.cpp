/*
 * Gathers standard error in pieces through ErrorTail. append rejoins a character split across
 * reads, stops for good at the first byte that is not UTF-8, and skips leading white space. It
 * keeps the content apart from the white space that follows it, so that white space only joins the
 * content when more content comes. keep_last prunes both buffers, and finish gives the last
 * characters or nothing.
 */
#include "agent/error_tail.hpp"

#include <utility>

#include "agent/agent_event.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {

namespace {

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

  const std::string_view content = utf8::trim(text);
  if (content.empty()) {           // white space only
    if (begun_) add_spaces(text);  // leading white space is trimmed
    return;
  }
  const std::size_t first = static_cast<std::size_t>(content.data() - text.data());
  const std::size_t end = first + content.size();
  if (!begun_) text.remove_prefix(first), begun_ = true;
  // Turns the end into an offset within text, which may have lost its leading white space. With
  // whole 10 and three leading spaces removed, content "abcde" ends at 8 and gives 8 - 3 = 5.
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
  // A partial character still held means the stream ended inside a character, so the report is
  // empty.
  if (!well_formed_ || !cut_.empty()) return std::string();
  return std::string(utf8::last_scalars(kept_, ERRORS_TAIL_CHARS));
}

}  // namespace quorvane::agent
