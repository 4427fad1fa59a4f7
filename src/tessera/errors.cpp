/*
 * Renders, compares and builds the client's error values. Plain values are built here once and
 * recognised by identity, while the typed errors bring their own Matches rules, which compare
 * codes, actions or rendered nodes. Two wrappers put one error around another: one shows a
 * readable error in front of an IQ error, the other adds a mark and keeps the text of its cause.
 * parseIQError turns a server answer into an IQError that can then be compared with predefined
 * ones such as ErrIQNotFound.
 */
#include "tessera/errors.hpp"

#include <fmt/format.h>

namespace tessera {

// Falls from the most specific data to the least: status code, then error node, then the whole
// answer. A code of 0 counts as no code.
std::string IQError::Text() const {
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, ErrorText);
  if (ErrorNode) return fmt::format("info query returned unknown error: {}", ErrorNode->XMLString());
  if (RawNode) return fmt::format("info query returned unexpected response: {}", RawNode->XMLString());
  return "unknown info query error";
}

bool IQError::Matches(const ErrorDetail& target) const {
  const auto* t = dynamic_cast<const IQError*>(&target);
  if (!t) return false;
  // When both sides have a code, this line decides alone and the nodes are not consulted. A 404
  // "item-not-found" matches ErrIQNotFound, but a 404 with another text does not.
  if (Code != 0 && t->Code != 0) return Code == t->Code && ErrorText == t->ErrorText;
  if (ErrorNode && t->ErrorNode) return ErrorNode->XMLString() == t->ErrorNode->XMLString();
  return false;
}

std::string DisconnectedError::Text() const {
  return fmt::format("websocket disconnected before {} returned response", Action);
}

// The node is left out of the comparison, so ErrIQDisconnected, which has none, still matches an
// "info query" error that carries one.
bool DisconnectedError::Matches(const ErrorDetail& target) const {
  const auto* t = dynamic_cast<const DisconnectedError*>(&target);
  return t && t->Action == Action;
}

std::string ElementMissingError::Text() const { return fmt::format("missing <{}> element in {}", Tag, In); }

bool WrappedIQError::Matches(const ErrorDetail& target) const {
  // Walks only the readable error's chain; the IQ error is exposed separately through Cause.
  // Identity is tested as well as Matches because plain values are recognised by their detail's
  // address.
  for (const Error* e = &HumanError; e && e->Detail(); e = e->Unwrap()) {
    if (e->Detail() == &target || e->Detail()->Matches(target)) return true;
  }
  return false;
}

Error NewIQError(int code, std::string text) { return MakeError<IQError>(code, std::move(text)); }
Error NewDisconnectedError(std::string action, std::optional<binary::Node> node) {
  return MakeError<DisconnectedError>(std::move(action), std::move(node));
}
Error NewElementMissingError(std::string tag, std::string in) {
  return MakeError<ElementMissingError>(std::move(tag), std::move(in));
}
Error WrapIQError(Error human, Error iq) { return MakeError<WrappedIQError>(std::move(human), std::move(iq)); }

// The extern declarations in the header give these constants external linkage; without that
// include each would be local to this file.
const Error ErrIQForbidden = NewIQError(403, "forbidden");
const Error ErrIQNotFound = NewIQError(404, "item-not-found");
const Error ErrIQDisconnected = NewDisconnectedError("info query", std::nullopt);

const Error ErrClientIsNil = Error::New("client is nil");
const Error ErrNoSession = Error::New("can't encrypt message for device: no signal session established");
const Error ErrIQTimedOut = Error::New("info query timed out");
const Error ErrNotConnected = Error::New("websocket not connected");
const Error ErrNotLoggedIn = Error::New("the store doesn't contain a device JID");
const Error ErrMessageTimedOut = Error::New("timed out waiting for message send response");
const Error ErrMessageNotWritten = Error::New("message was not written");

namespace {
// Adds a second identity to an error: it answers to ErrMessageNotWritten, while Cause keeps the
// original error reachable.
class NotWrittenError final : public ErrorDetail {
 public:
  explicit NotWrittenError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Message(); }
  const Error* Cause() const override { return &cause_; }
  // Compares addresses, so another error created with the same text would not match.
  bool Matches(const ErrorDetail& target) const override { return &target == ErrMessageNotWritten.Detail(); }

 private:
  Error cause_;
};
}  // namespace

Error MarkNotWritten(Error err) {
  // An empty error stays empty, so success is not turned into a failure, and an error already
  // marked is not wrapped twice.
  if (!err || err.Is(ErrMessageNotWritten)) return err;
  return MakeError<NotWrittenError>(std::move(err));
}
const Error ErrAlreadyConnected = Error::New("websocket is already connected");
const Error ErrQRAlreadyConnected = Error::New("GetQRChannel must be called before connecting");
const Error ErrQRStoreContainsID =
    Error::New("GetQRChannel can only be called when there's no user ID in the client's Store");
const Error ErrPairInvalidDeviceIdentityHMAC = Error::New("invalid device identity HMAC in pair success message");
const Error ErrPairInvalidDeviceSignature = Error::New("invalid device signature in pair success message");
const Error ErrPairRejectedLocally = Error::New("local PrePairCallback rejected pairing");
const Error ErrNotInGroup = Error::New("you're not participating in that group");
const Error ErrGroupNotFound = Error::New("that group does not exist");
const Error ErrBroadcastListUnsupported = Error::New("sending to non-status broadcast lists is not yet supported");
const Error ErrUnknownServer = Error::New("can't send message to unknown server");
const Error ErrRecipientADJID = Error::New("message recipient must be a user JID with no device part");
const Error ErrServerReturnedError = Error::New("server returned error");
const Error ErrRecipientHasNoDevices = Error::New("the recipient has no devices");
const Error ErrInvalidInlineBotID = Error::New("invalid inline bot ID");
const Error ErrNoURLPresent = Error::New("no url present");
const Error ErrFileLengthMismatch = Error::New("file length does not match");
const Error ErrTooShortFile = Error::New("file too short");
const Error ErrInvalidMediaHMAC = Error::New("invalid media hmac");
const Error ErrInvalidMediaEncSHA256 = Error::New("hash of media ciphertext doesn't match");
const Error ErrInvalidMediaSHA256 = Error::New("hash of media plaintext doesn't match");
const Error ErrUnknownMediaType = Error::New("unknown media type");

// Without an "error" child, Code stays 0 and ErrorNode stays unset, so Text reports the whole
// answer as an unexpected response.
Error parseIQError(const binary::Node& node) {
  auto e = std::make_shared<IQError>();
  e->RawNode = node;
  auto [child, found] = node.GetOptionalChildByTag("error");
  if (found) {
    e->ErrorNode = child;
    auto ag = child.AttrGetter();
    e->Code = static_cast<int>(ag.OptionalInt("code"));
    e->ErrorText = ag.OptionalString("text");
  }
  return Error(std::shared_ptr<const ErrorDetail>(std::move(e)));
}

}  // namespace tessera
