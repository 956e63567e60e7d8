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

// Walks the same text with the SAX interface and records objects that repeat a key.
class DuplicateRecorder : public nlohmann::json_sax<Json> {
 public:
  DuplicateKeys result;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.pending_key = k;
    f.keys.push_back(k);
    if (!f.seen.insert(k).second) f.has_duplicate = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    std::string pointer;
    bool is_object = false;
    std::size_t next_index = 0;
    std::string pending_key;
    std::vector<std::string> keys;
    std::set<std::string> seen;
    bool has_duplicate = false;
  };

  std::string child_pointer() {
    if (stack_.empty()) return "";
    Frame& f = stack_.back();
    std::string token = f.is_object ? pointer_token(f.pending_key) : std::to_string(f.next_index++);
    return f.pointer + "/" + token;
  }
  bool scalar() {
    if (!stack_.empty() && !stack_.back().is_object) ++stack_.back().next_index;
    return true;
  }
  bool open(bool is_object) {
    Frame frame;
    frame.pointer = child_pointer();
    frame.is_object = is_object;
    stack_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    Frame& f = stack_.back();
    if (f.has_duplicate) result.emplace(f.pointer, std::move(f.keys));
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

Result<JsonBody> parse_json_body(std::string_view text) {
  JsonBody body;
  try {
    body.value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return fail(e.what());
  }
  DuplicateRecorder recorder;
  Json::sax_parse(text, &recorder);
  body.duplicates = std::move(recorder.result);
  return body;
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
