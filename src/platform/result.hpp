// Errors as values: Result<T, E> holds either a value or an error. Result<void, E> holds nothing or an error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace dhv {

// Carries success or failure in a return value. err wraps an error in Err, and Result converts
// that, or a plain value, to the matching side, so functions can return either directly. Callers
// test ok() before they take a side.
template <class E>
struct Err {
  E error;
};

// err(x) makes the error side of any Result: `return err(PatchError::other("..."));`
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  // Decay turns a string literal into a pointer and makes a copy of an lvalue, so Err holds no
  // reference to its argument.
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The index, not the type, picks the side, which keeps Result<std::string, std::string>
  // unambiguous.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
  Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Taking the side that is not held throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
  Result(Err<U> e) : e_(std::move(e.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call this only when ok() is false; dereferencing the empty optional is undefined and does not
  // throw.
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  // Empty means success, so `return {};` reports it.
  std::optional<E> e_;
};

}  // namespace dhv
