#pragma once
// Putting a new executable in place of the installed one, from a verified .tar.gz in memory.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell::updater {

// The archive must hold exactly one regular file with a plain name, at most `max_size` bytes.
// It is written beside `target` under a temporary name, with the mode it carries (permission
// bits only), flushed to the disk and renamed over `target`: a crash at any moment leaves
// either the old file or the new one there.
Result<void> install_archive(std::string_view archive, const std::filesystem::path& target,
                             std::size_t max_size);

}  // namespace quorvane::shell::updater
