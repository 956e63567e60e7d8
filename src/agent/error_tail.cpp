#include "agent/error_tail.hpp"

#include "agent/agent_event.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {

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
  for (std::string_view rest = bytes.substr(0, whole); !rest.empty();) {
    const auto [scalar, length] = utf8::first_scalar(rest);
    take(scalar, rest.substr(0, length));
    rest.remove_prefix(length);
  }
}

void ErrorTail::take(char32_t scalar, std::string_view bytes) {
  if (utf8::is_white_space(scalar)) {
    if (!begun_) return;  // leading white space is trimmed
    spaces_.append(bytes);
    keep_last(spaces_, ++space_scalars_);
    return;
  }
  begun_ = true;
  kept_ += spaces_;
  kept_.append(bytes);
  kept_scalars_ += space_scalars_ + 1;
  spaces_.clear();
  space_scalars_ = 0;
  keep_last(kept_, kept_scalars_);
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
