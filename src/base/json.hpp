#pragma once
// The JSON reader and writer of the host, and the argument bodies that the bridge hands over.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvane {

// Objects keep their keys in the order written, which is the order the records specify.
using Json = nlohmann::ordered_json;

// The DOM keeps one value per key (the last one written). Objects in which a key occurs more
// than once are remembered here, by the object's own storage, with all their keys in document
// order, so that a reader of records can refuse a duplicate field.
using DuplicateKeys = std::unordered_map<const Json::object_t*, std::vector<std::string>>;

// A call's body that was sent as JSON. A copy remembers the duplicate keys of its own objects.
struct JsonBody {
  Json value;
  DuplicateKeys duplicates;

  JsonBody() = default;
  JsonBody(Json v, DuplicateKeys d) : value(std::move(v)), duplicates(std::move(d)) {}
  JsonBody(const JsonBody& other);
  JsonBody& operator=(const JsonBody& other);
  JsonBody(JsonBody&&) noexcept = default;
  JsonBody& operator=(JsonBody&&) noexcept = default;
  ~JsonBody() = default;
};

// A call's body that was sent as raw bytes instead of JSON.
struct RawBody {
  std::string bytes;
};

using CallBody = std::variant<JsonBody, RawBody>;

// Reads a JSON text, remembering duplicate keys. Fails with the parser's message. Time and memory
// grow with the text's size alone, however deep it nests; nothing recurses.
Result<JsonBody> parse_json_body(std::string_view text);
// The same, reading the text from a stream as it goes, so that the whole text is never held.
Result<JsonBody> parse_json_body(std::istream& text);

// A value inside a call's body, with what the reader needs to see duplicate keys.
struct JsonView {
  const Json& value;
  const DuplicateKeys& duplicates;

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
