#pragma once
// The origin of the Quorvane service (the CMake cache variable QUORVANE_SERVICE_ORIGIN). It sits
// in a translation unit of its own so that a program target can compile that unit with another
// origin, and link it ahead of this library, without building the rest of the configuration
// again: the update loop's end-to-end test does so with an origin on loopback.

#include <string_view>

namespace quorvane::config {

std::string_view service_origin();

}  // namespace quorvane::config
