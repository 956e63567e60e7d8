#include "base/json.hpp"

#include <set>

namespace quorvane {
namespace {

// A key as one token of a JSON pointer.
std::string pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Builds the value and, in the same pass, records the objects that repeat a key. A repeated key
// keeps its first place and its last value, as the DOM parser would leave it.
class BodyReader : public nlohmann::json_sax<Json> {
 public:
  Json root;
  DuplicateKeys duplicates;
  std::string error;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  bool binary(binary_t& value) override { return scalar(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.pending_key = k;
    f.keys.push_back(k);
    if (!f.seen.insert(k).second) f.has_duplicate = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    Json* value;
    std::string pointer;
    std::size_t next_index = 0;
    std::string pending_key;
    std::vector<std::string> keys;
    std::set<std::string> seen;
    bool has_duplicate = false;
  };

  // Where the next value goes, and its JSON pointer when it is a container.
  Json* place(Json value, std::string* pointer) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      if (pointer) *pointer = f.pointer + "/" + pointer_token(f.pending_key);
      Json& slot = (*f.value)[f.pending_key];
      slot = std::move(value);
      return &slot;
    }
    if (pointer) *pointer = f.pointer + "/" + std::to_string(f.next_index);
    ++f.next_index;
    f.value->push_back(std::move(value));
    return &f.value->back();
  }
  bool scalar(Json value) {
    place(std::move(value), nullptr);
    return true;
  }
  bool open(Json container) {
    Frame frame;
    frame.value = place(std::move(container), &frame.pointer);
    stack_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    Frame& f = stack_.back();
    if (f.has_duplicate) duplicates.emplace(f.pointer, std::move(f.keys));
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

Result<JsonBody> parse_json_body(std::string_view text) {
  BodyReader reader;
  if (!Json::sax_parse(text, &reader)) return fail(reader.error);
  return JsonBody{std::move(reader.root), std::move(reader.duplicates)};
}

std::vector<std::string> JsonView::keys_in_order() const {
  if (auto it = duplicates.find(pointer); it != duplicates.end()) return it->second;
  std::vector<std::string> keys;
  if (value.is_object())
    for (const auto& item : value.items())
      keys.push_back(item.key());
  return keys;
}

JsonView JsonView::member(const std::string& key) const {
  return JsonView{value.at(key), duplicates, pointer + "/" + pointer_token(key)};
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string text = value.dump();
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorvane
