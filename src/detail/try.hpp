// Error propagation for fallible calls: return the callee's error unchanged.
#pragma once

#include <expected>
#include <utility>

#define LOOMWIRE_CONCAT_INNER(a, b) a##b
#define LOOMWIRE_CONCAT(a, b) LOOMWIRE_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result<T>); on error returns that error from the enclosing function.
#define LOOMWIRE_RETURN_IF_ERROR(expr)                       \
  do {                                                       \
    if (auto loomwire_result_ = (expr); !loomwire_result_) { \
      return std::unexpected(loomwire_result_.error());      \
    }                                                        \
  } while (false)

// Declares `lhs` from the value of `expr` (a Result<T>), or returns its error.
#define LOOMWIRE_ASSIGN_OR_RETURN(lhs, expr) \
  LOOMWIRE_ASSIGN_OR_RETURN_IMPL(LOOMWIRE_CONCAT(loomwire_tmp_, __LINE__), lhs, expr)
// `lhs` is a declaration and cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LOOMWIRE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp) return std::unexpected(tmp.error());       \
  lhs = *std::move(tmp)
// NOLINTEND(bugprone-macro-parentheses)
