#pragma once
// The origin of the Quorvane service. It is defined apart from the rest of the configuration, in
// one small library per origin: quorvane_service_origin holds the CMake cache variable
// QUORVANE_SERVICE_ORIGIN; the update loop's end-to-end test builds the program with
// quorvane_service_origin_loopback instead.

#include <string_view>

namespace quorvane::config {

std::string_view service_origin();

}  // namespace quorvane::config
