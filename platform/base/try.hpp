// Passing a std::expected's error up to the caller in one statement, in plain functions and in
// coroutines alike (g++ 12 allows no co_return inside a statement expression, so these are
// statements, not expressions).
//
//   DIRA_TRY(auto response, send(request));        // returns std::unexpected(error) on failure
//   DIRA_CO_TRY(auto body, co_await read(response)); // the same with co_return
//   DIRA_TRY_VOID(check(request));                  // for an expected<void, E> or a value unused
//
// The error is moved into a std::unexpected, so the caller's error type must be constructible
// from it. Each use declares one hidden variable named after its line: one use per line.
#pragma once

#include <expected>
#include <utility>

#define DIRA_TRY_JOIN_(a, b) a##b
#define DIRA_TRY_NAME_(line) DIRA_TRY_JOIN_(dira_try_result_, line)

#define DIRA_TRY_IMPL_(leave, declaration, expression, result)               \
  auto result = expression;                                                  \
  if (!result.has_value()) leave std::unexpected(std::move(result).error()); \
  declaration = std::move(result).value()

#define DIRA_TRY_VOID_IMPL_(leave, expression, result) \
  auto result = expression;                            \
  if (!result.has_value()) leave std::unexpected(std::move(result).error())

// The expression comes last and may hold commas of its own (template arguments).
#define DIRA_TRY(declaration, ...) \
  DIRA_TRY_IMPL_(return, declaration, (__VA_ARGS__), DIRA_TRY_NAME_(__LINE__))
#define DIRA_CO_TRY(declaration, ...) \
  DIRA_TRY_IMPL_(co_return, declaration, (__VA_ARGS__), DIRA_TRY_NAME_(__LINE__))
#define DIRA_TRY_VOID(...) DIRA_TRY_VOID_IMPL_(return, (__VA_ARGS__), DIRA_TRY_NAME_(__LINE__))
#define DIRA_CO_TRY_VOID(...) \
  DIRA_TRY_VOID_IMPL_(co_return, (__VA_ARGS__), DIRA_TRY_NAME_(__LINE__))
