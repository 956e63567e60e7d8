/*
 * Checks that a Result holds either a value or an error, and that RETURN_IF_FAILED and
 * CO_RETURN_IF_FAILED end a plain function or a task early with the failed value's error. One
 * table drives the same digit-summing loop both ways, an error enum of the caller's own is shown
 * to pass through unchanged, and misusing value() or error() is shown to end the process with a
 * message.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/tasks.hpp"

namespace quorvane {
namespace {

Result<int> parse_digit(char c) {
  // The failure text carries the offending character, so "12x4" fails at 'x' with "not a digit:
  // x".
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_of_digits(std::string_view text) {
  int sum = 0;
  for (char c : text) {
    auto digit = parse_digit(c);
    // On failure the function returns here with the digit's own error, so later characters are
    // never looked at.
    RETURN_IF_FAILED(digit);
    sum += *digit;
  }
  return sum;
}

// The same inside a task, where the error travels through co_return.
Task<Result<int>> sum_of_digits_later(std::string text) {
  int sum = 0;
  for (char c : text) {
    auto digit = parse_digit(c);
    CO_RETURN_IF_FAILED(digit);
    sum += *digit;
  }
  co_return sum;
}

Result<int> in_a_task(std::string text) {
  return testing_support::run_to_end(sum_of_digits_later(std::move(text)));
}

TEST(Result, AFailureEndsTheFunctionWithItsErrorInFunctionsAndTasks) {
  const struct {
    const char* text;
    std::optional<int> sum;
    const char* error;
  } cases[] = {
      {"", 0, nullptr},
      {"123", 6, nullptr},
      {"12x4", std::nullopt, "not a digit: x"},
      {"y", std::nullopt, "not a digit: y"},
  };
  for (const auto& c : cases) {
    // Both paths must agree case by case; an empty text runs no loop at all and sums to 0.
    for (const Result<int>& result : {sum_of_digits(c.text), in_a_task(c.text)}) {
      ASSERT_EQ(result.ok(), c.sum.has_value()) << c.text;
      if (c.sum)
        EXPECT_EQ(*result, *c.sum) << c.text;
      else
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

// An error type of the caller's own, where the causes are told apart.
enum class Cause { empty, too_long };

Result<std::size_t, Cause> length_of(std::string_view text) {
  // A bare enum value becomes a failed Result, just as a plain size on the last line becomes a
  // successful one.
  if (text.empty()) return Cause::empty;
  if (text.size() > 3) return Cause::too_long;
  return text.size();
}

Result<void, Cause> check(std::string_view text) {
  auto length = length_of(text);
  // The length's Cause is handed on to a Result<void, Cause> as it is, without being turned into
  // text.
  RETURN_IF_FAILED(length);
  return {};
}

TEST(Result, AnErrorOfItsOwnTypeIsGivenAsItIs) {
  const struct {
    const char* text;
    std::optional<Cause> cause;
  } cases[] = {{"ab", std::nullopt}, {"", Cause::empty}, {"abcd", Cause::too_long}};
  for (const auto& c : cases) {
    const auto length = length_of(c.text);
    const auto checked = check(c.text);
    ASSERT_EQ(length.ok(), !c.cause) << c.text;
    ASSERT_EQ(checked.ok(), !c.cause) << c.text;
    if (c.cause) {
      EXPECT_EQ(length.error(), *c.cause) << c.text;
      EXPECT_EQ(checked.error(), *c.cause) << c.text;
    } else {
      EXPECT_EQ(*length, 2u);
    }
  }
}

// Checked in every build type, release builds included.
TEST(ResultDeathTest, MisuseEndsTheProgramWithAMessage) {
  EXPECT_DEATH((void)Result<int>(fail("no luck")).value(),
               "value\\(\\) of a failed Result \\(its error: no luck\\)");
  EXPECT_DEATH((void)Result<int>(7).error(), "error\\(\\) of a successful Result");
  EXPECT_DEATH((void)Result<void>().error(), "error\\(\\) of a successful Result");
  EXPECT_DEATH((void)(Result<int, Cause>(Cause::empty).value()), "value\\(\\) of a failed Result");
  EXPECT_DEATH((void)(Result<void, Cause>().error()), "error\\(\\) of a successful Result");
}

}  // namespace
}  // namespace quorvane
