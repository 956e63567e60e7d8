#pragma once
// Claude Code's argument list for one run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent {

// The MCP configuration text handed to "--mcp-config": the service's server over HTTP, with the
// bearer token left as a reference to the program's environment.
std::string claude_mcp_config(std::string_view server_url);

// 22 arguments, or 24 with "--resume" and the id last. Two of them are empty on purpose.
std::vector<std::string> claude_args(std::string_view server_url, std::string_view instructions,
                                     const std::optional<std::string>& resume);

}  // namespace quorvane::agent
