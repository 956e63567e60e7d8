#pragma once
// Which agent program a request names; its name is also the program's file name.

#include <cstdint>
#include <string_view>

#include "base/args.hpp"

namespace quorvane::agent {

enum class Provider : std::uint8_t { claude = 0, codex = 1 };

// "claude" or "codex".
std::string_view program_name(Provider provider);

// Reads "claude" or "codex", or an object with that one key and a null value, with the JSON
// reader's details for anything else.
Result<Provider> read_provider(const JsonView& view);

}  // namespace quorvane::agent
