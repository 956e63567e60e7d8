#pragma once
// Names that the agent programs' command lines and the run's environment must agree on.

#include <string_view>

namespace quorvane::agent {

// The service's MCP server, as both programs are told about it.
inline constexpr std::string_view kMcpServerName = "quorvane";
// The variable that carries the access token into the program's environment; the command
// lines only ever name it.
inline constexpr std::string_view kTokenVariable = "QUORVANE_TOKEN";
// The workspace tool that agent runs may not use.
inline constexpr std::string_view kWorkspaceTool = "video_workspace_action";

}  // namespace quorvane::agent
