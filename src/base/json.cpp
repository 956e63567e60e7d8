#include "base/json.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

namespace quorvane {
namespace {

using Member = std::pair<std::string, Json>;

// An object while its members are read. Its members wait here, where a key is a plain string
// that moves, and reach the object when it closes: the object's own storage would copy each
// value whole as it grows, and finds a key by a walk over all of them.
class OpenObject {
 public:
  // The slot for the value of `key`: a new member, or the earlier member of that key, which
  // keeps its place and is given the new value. `repeated` tells which; a repeat stays the last
  // member until `drop_last`.
  Json& add(std::string&& key, bool& repeated) {
    members_.emplace_back(std::move(key), nullptr);
    const std::size_t index = members_.size() - 1;
    std::size_t earlier = index;
    if (index_) {
      earlier = *index_->insert(index).first;
    } else {
      for (std::size_t i = 0; i < index && earlier == index; ++i)
        if (members_[i].first == members_[index].first) earlier = i;
      if (earlier == index && members_.size() == kIndexedFrom) make_index();
    }
    repeated = earlier != index;
    return members_[earlier].second;
  }
  const std::string& last_key() const { return members_.back().first; }
  void drop_last() { members_.pop_back(); }

  std::vector<std::string> keys() const {
    std::vector<std::string> keys;
    keys.reserve(members_.size());
    for (const Member& m : members_)
      keys.push_back(m.first);
    return keys;
  }

  void move_into(Json::object_t& object) {
    object.reserve(members_.size());
    for (Member& m : members_)
      object.emplace_back(std::move(m.first), std::move(m.second));
    members_.clear();
  }

 private:
  // Up to this many members a key is found by a walk; from here on by hash.
  static constexpr std::size_t kIndexedFrom = 16;

  struct Hash {
    const std::vector<Member>* members;
    std::size_t operator()(std::size_t i) const {
      return std::hash<std::string>()((*members)[i].first);
    }
  };
  struct Equal {
    const std::vector<Member>* members;
    bool operator()(std::size_t a, std::size_t b) const {
      return (*members)[a].first == (*members)[b].first;
    }
  };
  using Index = std::unordered_set<std::size_t, Hash, Equal>;

  void make_index() {
    index_ = std::make_unique<Index>(32, Hash{&members_}, Equal{&members_});
    for (std::size_t i = 0; i < members_.size(); ++i)
      index_->insert(i);
  }

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;
};

// Builds the value and, in the same pass, records the objects that repeat a key. A repeated key
// keeps its first place and its last value, as the DOM parser would leave it. The open containers
// are a stack indexed by depth, so nothing recurses and each level costs the same.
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
  bool start_object(std::size_t) override {
    Json* object = place(Json::object());
    stack_.push_back(Frame{object, std::make_unique<OpenObject>(), nullptr});
    return true;
  }
  bool end_object() override {
    Frame& f = stack_.back();
    f.members->move_into(*f.value->get_ptr<Json::object_t*>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* array = place(Json::array());
    stack_.push_back(Frame{array, nullptr, nullptr});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    bool repeated = false;
    slot_ = &f.members->add(std::move(k), repeated);
    if (!repeated) {
      if (f.keys) f.keys->push_back(f.members->last_key());
      return true;
    }
    // A repeat: the object's keys are listed from now on, and the value it replaces is gone.
    if (f.keys) {
      f.keys->push_back(f.members->last_key());
    } else {
      f.keys = &duplicates[f.value->get_ptr<const Json::object_t*>()];
      *f.keys = f.members->keys();
    }
    f.members->drop_last();
    forget(*slot_);
    *slot_ = nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    Json* value;
    std::unique_ptr<OpenObject> members;  // an object's; none for an array
    std::vector<std::string>* keys;       // an object's keys in order, once one repeats
  };

  // Where the next value goes.
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.members) {
      *slot_ = std::move(value);
      return slot_;
    }
    auto& array = *f.value->get_ptr<Json::array_t*>();
    array.push_back(std::move(value));
    return &array.back();
  }
  bool scalar(Json value) {
    place(std::move(value));
    return true;
  }
  // A value that a repeated key replaces takes its objects' records along.
  void forget(const Json& gone) {
    if (duplicates.empty() || !gone.is_structured()) return;
    std::vector<const Json*> pending{&gone};
    while (!pending.empty()) {
      const Json* value = pending.back();
      pending.pop_back();
      if (value->is_object()) duplicates.erase(value->get_ptr<const Json::object_t*>());
      for (const Json& child : *value)
        if (child.is_structured()) pending.push_back(&child);
    }
  }

  std::vector<Frame> stack_;
  Json* slot_ = nullptr;  // where the value after a key goes
};

template <class Input>
Result<JsonBody> parse_body(Input&& input) {
  BodyReader reader;
  if (!Json::sax_parse(std::forward<Input>(input), &reader)) return fail(reader.error);
  return JsonBody{std::move(reader.root), std::move(reader.duplicates)};
}

}  // namespace

Result<JsonBody> parse_json_body(std::string_view text) {
  return parse_body(text);
}

Result<JsonBody> parse_json_body(std::istream& text) {
  return parse_body(text);
}

// Copies the value, then finds each recorded object's copy by walking both values side by side.
JsonBody::JsonBody(const JsonBody& other) : value(other.value) {
  if (other.duplicates.empty()) return;
  std::vector<std::pair<const Json*, const Json*>> pending{{&other.value, &value}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_object()) {
      auto it = other.duplicates.find(from->get_ptr<const Json::object_t*>());
      if (it != other.duplicates.end())
        duplicates.emplace(to->get_ptr<const Json::object_t*>(), it->second);
    }
    if (!from->is_structured()) continue;
    for (auto a = from->begin(), b = to->begin(); a != from->end(); ++a, ++b)
      if (a->is_structured()) pending.emplace_back(&*a, &*b);
  }
}

JsonBody& JsonBody::operator=(const JsonBody& other) {
  if (this != &other) *this = JsonBody(other);
  return *this;
}

std::vector<std::string> JsonView::keys_in_order() const {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  if (auto it = duplicates.find(value.get_ptr<const Json::object_t*>()); it != duplicates.end())
    return it->second;
  for (const auto& item : value.items())
    keys.push_back(item.key());
  return keys;
}

JsonView JsonView::member(const std::string& key) const {
  return JsonView{value.at(key), duplicates};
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
