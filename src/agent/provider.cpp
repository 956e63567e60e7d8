#include "agent/provider.hpp"

namespace quorvane::agent {
namespace {

Result<Provider> provider_named(const std::string& name) {
  if (name == "claude") return Provider::claude;
  if (name == "codex") return Provider::codex;
  return fail("unknown variant `" + name + "`, expected `claude` or `codex`");
}

}  // namespace

std::string_view program_name(Provider provider) {
  return provider == Provider::claude ? "claude" : "codex";
}

Result<Provider> read_provider(const JsonView& view) {
  const Json& value = view.value;
  if (value.is_string()) return provider_named(value.get<std::string>());
  if (!value.is_object()) return fail(invalid_type(value, "string or map"));
  // The object form: exactly one key, the name, whose value is null. A repeated key counts
  // once, as the reader keeps only its last value.
  if (value.size() != 1) return fail(invalid_value(value, "map with a single key"));
  const auto member = value.begin();
  auto provider = provider_named(member.key());
  if (!provider) return provider;
  if (!member.value().is_null()) return fail(invalid_type(member.value(), "unit"));
  return provider;
}

}  // namespace quorvane::agent
