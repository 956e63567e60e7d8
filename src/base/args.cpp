/*
 * Reads named values from a command's argument body, which holds either JSON or raw bytes, and
 * gives every failure the key-and-command prefix. lookup is the shared first step: a bytes body or
 * a missing key fails there, and a JSON body that is not an object counts as having no keys. The
 * number readers share whole_number, which takes only non-negative integers that fit the target
 * type.
 */
#include "base/args.hpp"

#include <charconv>
#include <limits>

namespace quorvane {
std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

// For key "port" and command "open" the text starts "invalid args `port` for command `open`: ",
// and the detail follows.
Error ArgReader::invalid(const std::string& key, const std::string& detail) const {
  return fail("invalid args `" + key + "` for command `" + command_ + "`: " + detail);
}

Result<JsonView> ArgReader::lookup(const std::string& key) const {
  if (std::holds_alternative<RawBody>(body_))
    return invalid(key, "command " + command_ + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
  const JsonBody& body = std::get<JsonBody>(body_);
  const auto member = body.value.is_object() ? body.value.find(key) : body.value.end();
  if (member == body.value.end())
    return invalid(key, "command " + command_ + " missing required key " + key);
  return JsonView{*member, body.duplicates};
}

// A bytes body fails just as it does in lookup. Absent and null both give an empty optional, and
// any value other than a string fails with a type detail. The view points into the body's own
// string.
Result<std::optional<std::string_view>> ArgReader::optional_text_view(
    const std::string& key) const {
  if (std::holds_alternative<RawBody>(body_)) return lookup(key).take_error();
  const Json& args = std::get<JsonBody>(body_).value;
  if (!args.is_object()) return std::optional<std::string_view>{};
  const auto member = args.find(key);
  if (member == args.end() || member->is_null()) return std::optional<std::string_view>{};
  if (!member->is_string()) return invalid(key, invalid_type(*member, "a string"));
  return std::optional<std::string_view>{member->get_ref<const std::string&>()};
}

// Copies the viewed text, so the result outlives the body.
Result<std::optional<std::string>> ArgReader::optional_text(const std::string& key) const {
  auto text = optional_text_view(key);
  RETURN_IF_FAILED(text);
  if (!*text) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(**text)};
}

// For u16, both 70000 and -1 fail as invalid values, while 1.5 or "5" fails as an invalid type.
template <class T>
Result<T> ArgReader::whole_number(const std::string& key, const char* type_name) const {
  auto view = lookup(key);
  RETURN_IF_FAILED(view);
  const Json& value = view->value;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return invalid(key, invalid_value(value, type_name));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {  // only negative numbers are stored as signed
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return invalid(key, invalid_value(value, type_name));
    return static_cast<T>(n);
  }
  return invalid(key, invalid_type(value, type_name));
}

Result<std::uint16_t> ArgReader::u16(const std::string& key) const {
  return whole_number<std::uint16_t>(key, "u16");
}

Result<std::uint64_t> ArgReader::u64(const std::string& key) const {
  return whole_number<std::uint64_t>(key, "u64");
}

// A value that is not a string fails with the usual prefix. A string in the wrong form fails with
// its own text, which names the expected format.
Result<std::uint32_t> ArgReader::channel(const std::string& key) const {
  auto view = lookup(key);
  RETURN_IF_FAILED(view);
  if (!view->value.is_string()) return invalid(key, invalid_type(view->value, "a string"));
  const std::string text = view->value.get<std::string>();
  if (auto id = channel_id(text)) return *id;
  return fail("invalid channel value `" + text +
              "`, expected a string in the `__CHANNEL__:ID` format");
}

// "__CHANNEL__:42" gives 42. An empty id, trailing text as in "42x", a sign, or a number above
// 4294967295 all give nothing, since from_chars must consume the whole rest and fit a uint32.
std::optional<std::uint32_t> channel_id(std::string_view text) {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace quorvane
