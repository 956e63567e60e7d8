#pragma once
// The request of one agent turn, as the interface layer sends it to agent_start.

#include <optional>
#include <string>

#include "agent/provider.hpp"
#include "base/args.hpp"

namespace quorvane::agent {

struct AgentRequest {
  std::string instructions;
  std::string prompt;
  Provider provider = Provider::claude;
  std::optional<std::string> resume;  // the program's own conversation id to continue
  std::string server_url;             // "serverUrl"
  std::string token;
};

// Reads the object form (keys in any order, unknown keys ignored, a repeated key refused, the
// first missing required key reported in declaration order; "resume" may be absent or null) or
// the array form of exactly six values in declaration order.
Result<AgentRequest> read_agent_request(const JsonView& view);

// A conversation id may hold only ASCII letters, digits and inner hyphens; absent passes.
Result<std::optional<std::string>> check_resume_id(std::optional<std::string> resume);

}  // namespace quorvane::agent
