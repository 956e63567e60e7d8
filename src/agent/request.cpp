/*
 * Turns the JSON of an agent_start request into an AgentRequest, accepting either an object keyed
 * by name or an array in the fixed key order, and checks a resume id before use.
 * read_agent_request picks the form by the value's type. Both readers pass each value to
 * read_field, which switches on the Field index, so kKeys, the enum and the array order must stay
 * aligned. A failure returns the first error's text and never a partly read request.
 */
#include "agent/request.hpp"

#include <algorithm>
#include <array>

namespace quorvane::agent {
namespace {

constexpr std::string_view kExpecting = "struct AgentRequest";

// The keys in declaration order.
enum Field : std::size_t { instructions, prompt, provider, resume, server_url, token, field_count };
// Indexed by Field: the object reader turns a key's position here into its Field, so reordering
// this array without the enum sends values to the wrong member.
constexpr std::array<std::string_view, field_count> kKeys = {
    "instructions", "prompt", "provider", "resume", "serverUrl", "token"};

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Reads one field's value into the request.
Result<void> read_field(Field field, const JsonView& value, AgentRequest& request) {
  auto store = [](Result<std::string> text, std::string& into) -> Result<void> {
    RETURN_IF_FAILED(text);
    into = std::move(*text);
    return {};
  };
  switch (field) {
    case instructions:
      return store(read_text(value.value), request.instructions);
    case prompt:
      return store(read_text(value.value), request.prompt);
    case provider: {
      auto read = read_provider(value);
      RETURN_IF_FAILED(read);
      request.provider = *read;
      return {};
    }
    case resume: {
      // Null clears resume instead of failing as a non-string would; every other field needs a
      // string.
      if (value.value.is_null()) {
        request.resume.reset();
        return {};
      }
      auto text = read_text(value.value);
      RETURN_IF_FAILED(text);
      request.resume = std::move(*text);
      return {};
    }
    case server_url:
      return store(read_text(value.value), request.server_url);
    case token:
      return store(read_text(value.value), request.token);
    // Never a real key; returning success keeps the switch exhaustive without a default.
    case field_count:
      break;
  }
  return {};
}

Result<AgentRequest> read_object(const JsonView& view) {
  AgentRequest request;
  std::array<bool, field_count> seen{};
  const std::vector<std::string> keys = view.keys_in_order();
  for (const std::string& key : keys) {
    auto known = std::find(kKeys.begin(), kKeys.end(), key);
    if (known == kKeys.end()) continue;
    const auto field = static_cast<Field>(known - kKeys.begin());
    // Reached on a known key's second appearance, so a repeated key fails here before any of its
    // values is read.
    if (seen[field]) return fail("duplicate field `" + key + "`");
    seen[field] = true;
    // The reader keeps only the last of repeated values, so a repeated key is judged by the
    // repeat alone, as the first value cannot be seen.
    if (std::count(keys.begin(), keys.end(), key) > 1) continue;
    auto read = read_field(field, view.member(key), request);
    RETURN_IF_FAILED(read);
  }
  for (std::size_t field = 0; field < field_count; ++field)
    if (!seen[field] && field != resume)
      return fail("missing field `" + std::string(kKeys[field]) + "`");
  return request;
}

Result<AgentRequest> read_array(const JsonView& view) {
  AgentRequest request;
  const Json& items = view.value;
  for (std::size_t field = 0; field < field_count; ++field) {
    // Each value is read before the next index is length-checked: four items fill four fields,
    // then fail with invalid length 4; seven items fill all six, then fail at the check below.
    if (field >= items.size())
      return fail("invalid length " + std::to_string(items.size()) + ", expected " +
                  std::string(kExpecting) + " with 6 elements");
    JsonView item{items.at(field), view.duplicates};
    auto read = read_field(static_cast<Field>(field), item, request);
    RETURN_IF_FAILED(read);
  }
  if (items.size() > field_count)
    return fail("invalid length " + std::to_string(items.size()) +
                ", expected fewer elements in array");
  return request;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<AgentRequest> read_agent_request(const JsonView& view) {
  if (view.value.is_object()) return read_object(view);
  if (view.value.is_array()) return read_array(view);
  return fail(invalid_type(view.value, kExpecting));
}

Result<std::optional<std::string>> check_resume_id(std::optional<std::string> resume) {
  if (!resume) return resume;
  const std::string& id = *resume;
  // For example "a1-b2" passes, while "", "-a1" and "a b" fail, as does any non-ASCII byte.
  const bool usable = !id.empty() && id.front() != '-' &&
                      std::all_of(id.begin(), id.end(),
                                  [](char c) { return is_ascii_alphanumeric(c) || c == '-'; });
  if (!usable) return fail("The conversation cannot be continued. Start a new one.");
  return resume;
}

}  // namespace quorvane::agent
