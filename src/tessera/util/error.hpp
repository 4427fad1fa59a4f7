#pragma once
// Errors are values. An empty Error means success. A non-empty Error has a
// text and may wrap a cause; sentinel errors are matched by identity through
// any depth of wrapping (Is), typed errors are found with As<T>().
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessera {

class Error;

// Base of every error payload. Subclass it for typed errors that carry data
// (an IQ error code, a disconnect cause); override Matches for custom Is rules.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
  // Extra matching rule used by Error::Is besides identity (e.g. two IQ errors
  // with the same code match).
  virtual bool Matches(const ErrorDetail& /*target*/) const { return false; }
  // The wrapped cause, if any.
  virtual const Error* Cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::shared_ptr<const ErrorDetail> d) : d_(std::move(d)) {}

  // A new error with a fixed text. Keep sentinels as static values and
  // compare them with Is.
  static Error New(std::string text);
  // "step: cause"
  static Error Wrap(std::string step, Error cause);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // fmt-formatted step text, wrapping cause: WrapF(cause, "failed to {}", x)
  template <typename... Args>
  static Error WrapF(Error cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
  }

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }
  std::string Message() const { return d_ ? d_->Text() : std::string(); }
  // True when this error or any error it wraps is target (by identity) or
  // matches target by a typed rule.
  bool Is(const Error& target) const;
  // The first error in the chain whose payload is of type T.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e && e->d_; e = e->d_->Cause()) {
      if (auto* p = dynamic_cast<const T*>(e->d_.get())) return p;
    }
    return nullptr;
  }
  const Error* Unwrap() const { return d_ ? d_->Cause() : nullptr; }
  const ErrorDetail* Detail() const { return d_.get(); }
  bool operator==(const Error& o) const { return d_ == o.d_; }

 private:
  std::shared_ptr<const ErrorDetail> d_;
};

// A typed error built from a detail class: MakeError<IQError>(code, text).
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

inline std::string format_as(const Error& e) { return e.ok() ? "<nil>" : e.Message(); }

}  // namespace tessera
