#pragma once
// An operating-system failure as the person reads it: "<description> (os error <number>)".

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace quorvane {

std::string system_error_text(int error_number);
// For errors of the system category; any other error gives its own message.
std::string system_error_text(const std::error_code& error);
std::string system_error_text(const boost::system::error_code& error);

}  // namespace quorvane
