#include "base/system_error.hpp"

#include <cstring>

namespace quorvane {

std::string system_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string system_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return system_error_text(error.value());
  return error.message();
}

std::string system_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    return system_error_text(error.value());
  return error.message();
}

}  // namespace quorvane
