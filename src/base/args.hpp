#pragma once
// Reading a host command's JSON arguments, one key at a time, with the bridge's failure texts:
// "invalid args `<key>` for command `<name>`: <detail>".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane {

// A value's own reader: gives the value, or the detail of why it cannot be read.
template <class T>
using ValueReader = std::function<Result<T>(const JsonView&)>;

class ArgReader {
 public:
  ArgReader(std::string_view command, const CallBody& body) : command_(command), body_(body) {}

  // A text, or null; an absent key counts as null.
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  // The same, left where it is in the body (which must outlive the view).
  Result<std::optional<std::string_view>> optional_text_view(const std::string& key) const;
  Result<std::uint16_t> u16(const std::string& key) const;
  Result<std::uint64_t> u64(const std::string& key) const;
  // An output channel's id, from its text form "__CHANNEL__:<id>".
  Result<std::uint32_t> channel(const std::string& key) const;

  // A required value read by its own reader; the reader's failure text becomes the detail.
  template <class T>
  Result<T> required(const std::string& key, const ValueReader<T>& read) const {
    auto view = lookup(key);
    RETURN_IF_FAILED(view);
    auto value = read(*view);
    if (!value) return invalid(key, value.error());
    return value;
  }

  // The failure text for `key` with the given detail.
  Error invalid(const std::string& key, const std::string& detail) const;

 private:
  // The value under `key`, or the missing-key or bytes-body failure.
  Result<JsonView> lookup(const std::string& key) const;
  template <class T>
  Result<T> whole_number(const std::string& key, const char* type_name) const;

  std::string command_;
  const CallBody& body_;
};

// The id of an output channel in its text form "__CHANNEL__:<id>", or nothing for any other text.
std::optional<std::uint32_t> channel_id(std::string_view text);

// Reader details for the common shapes, in the serde wording the interface layer already knows.
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

}  // namespace quorvane
