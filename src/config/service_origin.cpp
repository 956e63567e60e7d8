/*
 * Gives the service origin that the build defines as QUORVANE_SERVICE_ORIGIN for this file.
 */
#include "config/service_origin.hpp"

#ifndef QUORVANE_SERVICE_ORIGIN
#error "the build gives QUORVANE_SERVICE_ORIGIN to this file"
#endif

namespace quorvane::config {

std::string_view service_origin() {
  return QUORVANE_SERVICE_ORIGIN;
}

}  // namespace quorvane::config
