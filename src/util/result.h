#pragma once
// A value or an error, shaped like std::expected. The default error is a text that names the failed step
// before the cause ("save settings: …"); other error types (a system error code, an answer that ends a
// request) are given as the second argument.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessary {

struct Error {
  std::string text;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  static constexpr bool TEXT_ERROR = std::is_same_v<E, Error>;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
  }
  // The text itself for the default error, the error object otherwise.
  const std::string& error() const& requires TEXT_ERROR { return std::get<1>(v_).text; }
  std::string error() && requires TEXT_ERROR { return std::move(std::get<1>(v_).text); }
  const E& error() const& requires(!TEXT_ERROR) { return std::get<1>(v_); }
  E& error() & requires(!TEXT_ERROR) { return std::get<1>(v_); }
  E&& error() && requires(!TEXT_ERROR) { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  static constexpr bool TEXT_ERROR = std::is_same_v<E, Error>;

  Result() = default;
  Result(E e) : err_(std::move(e)), failed_(true) {}
  bool has_value() const { return !failed_; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const& requires TEXT_ERROR { return err_.text; }
  std::string error() && requires TEXT_ERROR { return std::move(err_.text); }
  const E& error() const& requires(!TEXT_ERROR) { return err_; }
  E& error() & requires(!TEXT_ERROR) { return err_; }
  E&& error() && requires(!TEXT_ERROR) { return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace tessary
