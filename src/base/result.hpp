#pragma once
// A host operation's outcome: its value, or the error text that crosses the command boundary.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

// The text of a failure, as the person or the interface layer reads it.
struct Error {
  std::string text;
};

namespace detail {
// Taking the value of a failure, or the error of a success, is a fault of the caller's: it ends
// the program with a message in every build, never reading the wrong member.
[[noreturn]] void misused_result(const char* what, const std::string* error);
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return expect_value(), std::get<0>(state_); }
  const T& value() const& { return expect_value(), std::get<0>(state_); }
  T&& value() && { return expect_value(), std::move(std::get<0>(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return expect_error(), std::get<1>(state_).text; }
  Error take_error() && { return expect_error(), std::get<1>(std::move(state_)); }

 private:
  void expect_value() const {
    if (!ok()) detail::misused_result("value() of a failed Result", &std::get<1>(state_).text);
  }
  void expect_error() const {
    if (ok()) detail::misused_result("error() of a successful Result", nullptr);
  }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return expect_error(), error_; }
  Error take_error() && { return expect_error(), Error{std::move(error_)}; }

 private:
  void expect_error() const {
    if (!failed_) detail::misused_result("error() of a successful Result", nullptr);
  }

  std::string error_;
  bool failed_ = false;
};

inline Error fail(std::string text) {
  return Error{std::move(text)};
}

}  // namespace quorvane

// Ends the calling function with the error of `result` (a named Result) when it failed:
//   auto key = decode_public_key(text);
//   RETURN_IF_FAILED(key);
#define RETURN_IF_FAILED(result)                          \
  do {                                                    \
    if (!(result)) return std::move(result).take_error(); \
  } while (false)

// The same inside a task.
#define CO_RETURN_IF_FAILED(result)                          \
  do {                                                       \
    if (!(result)) co_return std::move(result).take_error(); \
  } while (false)
