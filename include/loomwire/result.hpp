// Working with Result values: overflow-checked addition on caller-supplied numbers, and the two
// macros that pass a callee's error up unchanged. The library, its headers and the tool share them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "loomwire/error.hpp"

namespace loomwire {

// Result - Checked arithmetic

// a + b, or nothing when the sum does not fit std::uint32_t.
[[nodiscard]] constexpr std::optional<std::uint32_t> checked_add(std::uint32_t a,
                                                                 std::uint32_t b) noexcept {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

static_assert(checked_add(0xFFFFFFFE, 1) == 0xFFFFFFFF && !checked_add(0xFFFFFFFF, 1));

}  // namespace loomwire

// Result - Error propagation
//
// Both macros take an expression of type Result<T> (any T) and, on error, return that same error
// from the enclosing function, whose return type must be a Result of any type.
//
// LOOMWIRE_RETURN_IF_ERROR(expr) is one statement (a do/while block): it may stand wherever a
// statement may, the body of a brace-less `if` included.
//
// LOOMWIRE_ASSIGN_OR_RETURN(lhs, expr) is NOT one statement: it expands to a declaration of a
// temporary, an `if` that returns the error, and the assignment `lhs = value`. Use it only
// directly inside a braced block, never as the body of a brace-less `if`, `else`, `for` or
// `while` (only the declaration would be governed by the condition; the code fails to compile
// because the temporary is out of scope for the rest). The temporary is named after the line, so
// use it at most once per line. `lhs` may declare a variable (`const Word first`) or name one.

#define LOOMWIRE_CONCAT_INNER(a, b) a##b
#define LOOMWIRE_CONCAT(a, b) LOOMWIRE_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result<T>); on error returns that error from the enclosing function.
#define LOOMWIRE_RETURN_IF_ERROR(expr)                       \
  do {                                                       \
    if (auto loomwire_result_ = (expr); !loomwire_result_) { \
      return std::unexpected(loomwire_result_.error());      \
    }                                                        \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a Result<T>), or returns its error.
// Several statements: see above.
#define LOOMWIRE_ASSIGN_OR_RETURN(lhs, expr) \
  LOOMWIRE_ASSIGN_OR_RETURN_IMPL(LOOMWIRE_CONCAT(loomwire_tmp_, __LINE__), lhs, expr)
// `lhs` is a declaration and cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LOOMWIRE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp) return std::unexpected(tmp.error());       \
  lhs = *std::move(tmp)
// NOLINTEND(bugprone-macro-parentheses)
