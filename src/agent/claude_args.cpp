/*
 * Builds the command line for one run of the claude program. claude_mcp_config writes JSON that
 * names the service's MCP server by URL, with an Authorization header that only refers to the
 * token variable. claude_args puts that text into a fixed flag list together with the instructions
 * and the tool limits, and adds the resume id when one is given.
 */
#include "agent/claude_args.hpp"

#include "agent/mcp_names.hpp"
#include "base/json.hpp"

namespace quorvane::agent {

std::string claude_mcp_config(std::string_view server_url) {
  const std::string server(kMcpServerName);
  Json config = Json::object();
  Json& entry = config["mcpServers"][server];
  entry["headers"]["Authorization"] = "Bearer ${" + std::string(kTokenVariable) + "}";
  entry["type"] = "http";
  entry["url"] = std::string(server_url);
  return compact(config);
}

std::vector<std::string> claude_args(std::string_view server_url, std::string_view instructions,
                                     const std::optional<std::string>& resume) {
  const std::string tools_prefix = "mcp__" + std::string(kMcpServerName);
  std::vector<std::string> args = {
      "--print",
      "--model",
      "sonnet",
      "--output-format",
      "stream-json",
      "--verbose",
      "--system-prompt",
      std::string(instructions),
      "--tools",
      "",  // no built-in tools
      "--strict-mcp-config",
      "--mcp-config",
      claude_mcp_config(server_url),
      "--allowedTools",
      tools_prefix,
      "--disallowedTools",
      tools_prefix + "__" + std::string(kWorkspaceTool),
      "--permission-mode",
      "dontAsk",
      "--setting-sources",
      "",  // no settings files
      "--disable-slash-commands",
  };
  // Appended after the fixed list, so "--resume" and its id are always the last two arguments.
  if (resume) {
    args.emplace_back("--resume");
    args.push_back(*resume);
  }
  return args;
}

}  // namespace quorvane::agent
