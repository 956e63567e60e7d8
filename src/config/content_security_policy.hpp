#pragma once
// The content-security policy of the window's pages.

#include <string>
#include <unordered_map>

namespace quorvane::config {

// Directive name -> its sources as one text. A hash map: directive order carries no meaning.
using ContentSecurityPolicy = std::unordered_map<std::string, std::string>;

}  // namespace quorvane::config
