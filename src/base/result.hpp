#pragma once
// A host operation's outcome: its value, or the error text that crosses the command boundary.

#include <optional>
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

// The error of a Result: an Error by default, read as its text; another type (an error code, an
// enumeration of causes) where the caller tells the causes apart.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

  // The error's text for an Error, else the error itself.
  decltype(auto) error() const {
    expect_error();
    if constexpr (std::is_same_v<E, Error>)
      return (std::get<1>(state_).text);
    else
      return (std::get<1>(state_));
  }
  E take_error() && { return expect_error(), std::get<1>(std::move(state_)); }

 private:
  void expect_value() const {
    if (ok()) return;
    if constexpr (std::is_same_v<E, Error>)
      detail::misused_result("value() of a failed Result", &std::get<1>(state_).text);
    else
      detail::misused_result("value() of a failed Result", nullptr);
  }
  void expect_error() const {
    if (ok()) detail::misused_result("error() of a successful Result", nullptr);
  }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const {
    expect_error();
    if constexpr (std::is_same_v<E, Error>)
      return (error_->text);
    else
      return (*error_);
  }
  E take_error() && { return expect_error(), std::move(*error_); }

 private:
  void expect_error() const {
    if (ok()) detail::misused_result("error() of a successful Result", nullptr);
  }

  std::optional<E> error_;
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
