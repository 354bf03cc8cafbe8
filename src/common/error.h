// Error values: a message text, an optional wrapped cause and optional typed detail.
// Errors are values; nothing in this project throws across module boundaries.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace enactor {

// Conditions that callers branch on. A code belongs to the error it is set on and is seen
// through every error that wraps it, whatever their texts say.
enum class ErrorCode {
  kNone,
  kNotFound,  // the looked-up entity does not exist (the session client's "[ENF] entity not found")
};

class Error {
 public:
  // A new error whose whole text is `text`.
  explicit Error(std::string text);

  // A new error with the full composed `text` that keeps `cause` for detail look-ups.
  // Used for messages that quote the cause in their own form ("... [%v]").
  static Error WithCause(std::string text, Error cause);

  // "wrapping: cause text", keeping `cause`.
  static Error Wrap(std::string_view wrapping, Error cause);

  // Attaches typed detail (an HTTP status, a response body, a marker record ...).
  template <class T>
  Error WithDetail(T detail) const {
    Error copy = *this;
    auto impl = std::make_shared<Impl>(*impl_);
    impl->detail = std::move(detail);
    copy.impl_ = std::move(impl);
    return copy;
  }

  // The same error carrying `code`.
  Error WithCode(ErrorCode code) const;

  // True when this error or one it wraps carries `code`.
  bool Is(ErrorCode code) const;

  const std::string& text() const { return impl_->text; }
  const std::string& what() const { return impl_->text; }

  // The wrapped cause, or null.
  const Error* cause() const { return impl_->cause ? impl_->cause.get() : nullptr; }

  // The first detail of type T on this error or any error it wraps, or null.
  template <class T>
  const T* detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->impl_->detail)) return d;
    }
    return nullptr;
  }

  // True when `needle` occurs in the text (a wrapped cause's text is part of it).
  bool Contains(std::string_view needle) const;

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any detail;
    ErrorCode code = ErrorCode::kNone;
  };
  std::shared_ptr<const Impl> impl_;
};

}  // namespace enactor
