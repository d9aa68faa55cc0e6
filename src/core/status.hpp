#pragma once
// The one convention for "done or an error" (Status) and "a value or an error" (Result<T>) below
// the command layer. The error is the text a caller may show or wrap; commands turn it into their
// own exact message (or throw CommandError with it).
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmo::core {

class [[nodiscard]] Status {
 public:
  Status() = default;  // done
  static Status ok() { return {}; }
  static Status error(std::string text) { return Status(std::move(text)); }

  bool is_ok() const { return !error_; }
  explicit operator bool() const { return is_ok(); }
  // The error text; empty when done.
  const std::string& error() const {
    static const std::string kNone;
    return error_ ? *error_ : kNone;
  }

 private:
  explicit Status(std::string text) : error_(std::move(text)) {}
  std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status failed) : v_(std::in_place_index<1>, failed.error()) {}  // NOLINT: from Status::error
  static Result error(std::string text) { return Result(Status::error(std::move(text))); }

  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The value, or `fallback` when this is an error (for callers to whom a failure means "none").
  T value_or(T fallback) const& { return is_ok() ? value() : std::move(fallback); }
  T value_or(T fallback) && { return is_ok() ? std::move(*this).value() : std::move(fallback); }
  const std::string& error() const { return std::get<1>(v_); }
  Status status() const { return is_ok() ? Status::ok() : Status::error(error()); }

 private:
  std::variant<T, std::string> v_;
};

}  // namespace velmo::core
