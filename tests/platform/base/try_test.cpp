/*
 * Checks the macros that unwrap a std::expected or leave the enclosing function with its error.
 * sum uses them in a plain function and co_sum in a coroutine, which has to leave by co_return and
 * so has macros of its own. Both take the same three steps and count the ones they pass in a
 * variable of the caller, so one table can check the result and the point of leaving for both.
 */
#include "platform/base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/async/runtime.hpp"

namespace dira::platform {
namespace {

using Made = std::expected<std::unique_ptr<int>, std::string>;

Made make(int value) {
  if (value < 0) return std::unexpected("negative " + std::to_string(value));
  return std::make_unique<int>(value);
}

std::expected<void, std::string> check(int value) {
  if (value == 0) return std::unexpected(std::string("zero"));
  return {};
}

// Counts how far it got, so that a failure is seen to leave at once.
std::expected<int, std::string> sum(int a, int b, int& steps) {
  DIRA_TRY(auto first, make(a));
  ++steps;
  DIRA_TRY_VOID(check(b));
  ++steps;
  // A unique_ptr cannot be copied, so this line also shows that the macro moves the value out.
  DIRA_TRY(std::unique_ptr<int> second, make(b));
  ++steps;
  return *first + *second;
}

Task<std::expected<int, std::string>> make_later(int value) {
  auto made = make(value);
  if (!made) co_return std::unexpected(made.error());
  co_return **made;
}

Task<std::expected<void, std::string>> check_later(int value) {
  co_return check(value);
}

Task<std::expected<int, std::string>> co_sum(int a, int b, int& steps) {
  DIRA_CO_TRY(int first, co_await make_later(a));
  ++steps;
  DIRA_CO_TRY_VOID(co_await check_later(b));
  ++steps;
  DIRA_CO_TRY(auto second, co_await make_later(b));
  ++steps;
  co_return first + second;
}

TEST(Try, PassesTheValueOnAndLeavesWithTheErrorUnchanged) {
  Runtime rt;
  struct Case {
    int a, b;
    std::expected<int, std::string> result;
    int steps;
  };
  // In the last case make(2) and check(-4) pass, which gives two steps, and make(-4) then fails
  // with "negative -4".
  const Case cases[] = {
      {2, 3, 5, 3},
      {-1, 3, std::unexpected("negative -1"), 0},
      {2, 0, std::unexpected("zero"), 1},
      {2, -4, std::unexpected("negative -4"), 2},
  };
  for (const auto& c : cases) {
    int steps = 0;
    EXPECT_EQ(sum(c.a, c.b, steps), c.result) << c.a << " " << c.b;
    EXPECT_EQ(steps, c.steps) << c.a << " " << c.b;
    int co_steps = 0;
    EXPECT_EQ(rt.block_on(co_sum(c.a, c.b, co_steps)), c.result) << c.a << " " << c.b;
    EXPECT_EQ(co_steps, c.steps) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace dira::platform
