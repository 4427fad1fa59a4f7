/*
 * Defines the codec's fixed errors and a wrapper that gives one of them a fuller text. The wrapper
 * keeps the fixed error as its cause, which lets a reworded error still be matched to it.
 */
#include "tessera/binary/errors.hpp"

namespace tessera::binary {

const Error ErrInvalidType = Error::New("unsupported payload type");
const Error ErrInvalidJIDType = Error::New("invalid JID type");
const Error ErrInvalidNode = Error::New("invalid node");
const Error ErrInvalidToken = Error::New("invalid token with tag");
const Error ErrNonStringKey = Error::New("non-string key");
const Error ErrEOF = Error::New("unexpected EOF");
const Error ErrTooDeep = Error::New("node nesting too deep");

namespace {

// Text replaces the cause's text instead of adding to it, so callers include the cause's message
// themselves, as Encoder::write does.
class TextWithCause final : public ErrorDetail {
 public:
  TextWithCause(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string text_;
};

}  // namespace

Error WithText(Error cause, std::string text) { return MakeError<TextWithCause>(std::move(cause), std::move(text)); }

}  // namespace tessera::binary
