/*
 * Builds the two payloads behind Error, plain text and step plus cause, and walks the cause chain
 * to match a target. Payloads are shared and const, so copying an Error keeps its identity.
 */
#include "tessera/util/error.hpp"

namespace tessera {
namespace {

class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorDetail {
 public:
  WrappedError(std::string step, Error cause) : step_(std::move(step)), cause_(std::move(cause)) {}
  std::string Text() const override { return step_ + ": " + cause_.Message(); }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string step_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

Error Error::Wrap(std::string step, Error cause) {
  // Without a cause the step text alone becomes the error, so the result is non-empty even when
  // cause is success.
  if (!cause) return New(std::move(step));
  return Error(std::make_shared<const WrappedError>(std::move(step), std::move(cause)));
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.d_) return !d_;
  for (const Error* e = this; e && e->d_; e = e->d_->Cause()) {
    if (e->d_ == target.d_) return true;
    if (e->d_->Matches(*target.d_)) return true;
  }
  return false;
}

}  // namespace tessera
