#pragma once
// The JSON reader and writer of the host, and the argument bodies that the bridge hands over.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvane {

// Objects keep their keys in the order written, which is the order the records specify.
using Json = nlohmann::ordered_json;

// The DOM keeps one value per key (the last one written). Objects in which a key occurs more
// than once are remembered here, by JSON pointer, with all their keys in document order, so
// that a reader of records can refuse a duplicate field.
using DuplicateKeys = std::map<std::string, std::vector<std::string>>;

// A call's body that was sent as JSON.
struct JsonBody {
  Json value;
  DuplicateKeys duplicates;
};

// A call's body that was sent as raw bytes instead of JSON.
struct RawBody {
  std::string bytes;
};

using CallBody = std::variant<JsonBody, RawBody>;

// Reads a JSON text, remembering duplicate keys. Fails with the parser's message.
Result<JsonBody> parse_json_body(std::string_view text);

// A value inside a call's body, with what the reader needs to see duplicate keys.
struct JsonView {
  const Json& value;
  const DuplicateKeys& duplicates;
  std::string pointer;  // JSON pointer of `value` within the body

  // The object's keys in document order, each as often as it was written.
  std::vector<std::string> keys_in_order() const;
  JsonView member(const std::string& key) const;
};

// How serde-style readers describe a value that came: "integer `5`", "string \"a\"", "null", ...
std::string describe_unexpected(const Json& value);

// A text written as a JSON string, with the JSON escapes.
std::string json_string(std::string_view text);

// Compact JSON text of a value (no white space outside strings).
std::string compact(const Json& value);

}  // namespace quorvane
