#pragma once
// Errors are values: every fallible operation returns Result<T, E>, which
// holds either the value or the error, never both. Callers check it before
// use; reading the wrong side is a broken invariant.

#include <type_traits>
#include <utility>
#include <variant>

#include "velmo_core/broken.hpp"

namespace velmo_core {

// The error side of a Result, so that `return err(e);` reads as what it is.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class F>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return check_error(), std::get<1>(v_); }
  const E& error() const& { return check_error(), std::get<1>(v_); }
  E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!ok()) broken("a result is read only when it holds a value");
  }
  void check_error() const {
    if (ok()) broken("a result's error is read only when it holds one");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F>&& e) : e_(std::move(e.error)), failed_(true) {}
  template <class F>
  Result(const Err<F>& e) : e_(e.error), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (failed_) broken("a result is read only when it holds a value");
  }
  E& error() & { return check_error(), e_; }
  const E& error() const& { return check_error(), e_; }
  E&& error() && { return check_error(), std::move(e_); }

 private:
  void check_error() const {
    if (!failed_) broken("a result's error is read only when it holds one");
  }
  E e_{};
  bool failed_ = false;
};

}  // namespace velmo_core

// Propagates a failed Result to the caller; otherwise binds its value.
//   VELMO_TRY(auto rows, read_rows(db));
#define VELMO_CONCAT_INNER(a, b) a##b
#define VELMO_CONCAT(a, b) VELMO_CONCAT_INNER(a, b)
#define VELMO_TRY(decl, expr) VELMO_TRY_IMPL(decl, expr, VELMO_CONCAT(velmo_try_, __LINE__))
#define VELMO_TRY_IMPL(decl, expr, tmp)                            \
  auto tmp = (expr);                                               \
  if (!tmp.ok()) return ::velmo_core::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
// The same for a Result<void, E> (or when the value is not needed).
#define VELMO_CHECK(expr) VELMO_CHECK_IMPL(expr, VELMO_CONCAT(velmo_check_, __LINE__))
#define VELMO_CHECK_IMPL(expr, tmp)                                  \
  do {                                                               \
    auto tmp = (expr);                                               \
    if (!tmp.ok()) return ::velmo_core::err(std::move(tmp).error()); \
  } while (0)
