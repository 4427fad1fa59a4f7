#pragma once
// Result<T>: a value or an Error, never both. TRY/TRY_ASSIGN keep the happy
// path reading straight down.
#include <cassert>
#include <optional>
#include <utility>

#include "tessera/util/error.hpp"

namespace tessera {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

namespace detail {
inline Error ToError(const Error& e) { return e; }
template <typename T>
Error ToError(const Result<T>& r) { return r.error(); }
}  // namespace detail

}  // namespace tessera

#define TESSERA_CONCAT_INNER(a, b) a##b
#define TESSERA_CONCAT(a, b) TESSERA_CONCAT_INNER(a, b)

// Returns the error of an Error- or Result-valued expression.
#define TRY(expr)                                                         \
  do {                                                                    \
    auto&& _try_v = (expr);                                               \
    if (auto _try_e = ::tessera::detail::ToError(_try_v)) return _try_e; \
  } while (0)

// Returns the error wrapped as "step: cause".
#define TRY_WRAP(expr, step)                                              \
  do {                                                                    \
    auto&& _try_v = (expr);                                               \
    if (auto _try_e = ::tessera::detail::ToError(_try_v))                \
      return ::tessera::Error::Wrap((step), std::move(_try_e));          \
  } while (0)

// TRY_ASSIGN(auto x, ComputeResult()); declares x from the value or returns the error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(TESSERA_CONCAT(_try_r_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.error();     \
  decl = std::move(tmp).value()
