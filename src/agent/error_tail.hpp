#pragma once
// A program's standard error as its exit event reports it: trimmed of white space, cut to its
// last ERRORS_TAIL_CHARS characters, and empty unless all of it is UTF-8. It is taken in as it
// comes, keeping only what can still reach the report, so a program that floods its standard
// error costs the host a few kilobytes, not all it wrote.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::agent {

class ErrorTail {
 public:
  // The next bytes of the stream.
  void append(std::string_view bytes);
  // The report once the stream has ended.
  std::string finish() const;
  // What it holds on to now.
  std::size_t retained_bytes() const {
    return cut_.capacity() + kept_.capacity() + spaces_.capacity();
  }

 private:
  void add_spaces(std::string_view spaces);
  static void keep_last(std::string& text, std::size_t& scalars);

  bool well_formed_ = true;
  std::string cut_;     // the start of a character that the last read ended inside
  bool begun_ = false;  // something other than white space has come
  std::string kept_;    // the text up to the last character that is not white space
  std::size_t kept_scalars_ = 0;
  std::string spaces_;  // the white space after it
  std::size_t space_scalars_ = 0;
};

}  // namespace quorvane::agent
