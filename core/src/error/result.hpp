// Result<T, E>: a value or an error, shaped like std::expected (absent in GCC 12).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace cloudcull_core {

// Wraps an error so that it converts into any Result whose E can be built from it.
template <class E>
struct Unexpected {
  E error;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // The implicit constructors let a function returning Result return either a value or an error
  // directly. T and E must be distinct types, or these overloads collide.
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(const E& e) : v_(std::in_place_index<1>, e) {}
  Result(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Unexpected<U>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Calling value() on an error makes std::get throw std::bad_variant_access, so check has_value()
  // first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // This overload moves the value out of a temporary Result, as in std::move(parsed).value().
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// The void form stores a default-built E next to a success flag, so E must be
// default-constructible. A default-constructed Result means success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(const E& e) : e_(e), ok_(false) {}
  Result(E&& e) : e_(std::move(e)), ok_(false) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Unexpected<U>&& u) : e_(std::move(u.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const {}

  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace cloudcull_core
