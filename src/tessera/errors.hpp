#pragma once
// The client's error values. Plain sentinels are matched by identity through
// any wrapping (err.Is(ErrNotConnected)); the typed errors below carry data and
// add their own matching rules.
#include <optional>
#include <string>

#include "tessera/binary/node.hpp"
#include "tessera/util/error.hpp"

namespace tessera {

// An "iq" answer of type "error", or an answer of an unexpected kind.
class IQError final : public ErrorDetail {
 public:
  IQError(int code, std::string text) : Code(code), ErrorText(std::move(text)) {}
  IQError() = default;

  int Code = 0;
  std::string ErrorText;  // the server's error text ("item-not-found")
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;

  std::string Text() const override;
  // Equal non-zero codes and texts, or else equal rendered error nodes.
  bool Matches(const ErrorDetail& target) const override;
};

// The connection ended while a request waited for its answer.
class DisconnectedError final : public ErrorDetail {
 public:
  DisconnectedError(std::string action, std::optional<binary::Node> node)
      : Action(std::move(action)), Node(std::move(node)) {}
  std::string Action;
  std::optional<binary::Node> Node;

  std::string Text() const override;
  // Another DisconnectedError with the same action.
  bool Matches(const ErrorDetail& target) const override;
};

// A required child element was missing from an answer.
class ElementMissingError final : public ErrorDetail {
 public:
  ElementMissingError(std::string tag, std::string in) : Tag(std::move(tag)), In(std::move(in)) {}
  std::string Tag;
  std::string In;
  std::string Text() const override;
};

// A readable error in front of the IQ error that caused it: reads as the
// readable one, matches what it matches, unwraps to the IQ error.
class WrappedIQError final : public ErrorDetail {
 public:
  WrappedIQError(Error human, Error iq) : HumanError(std::move(human)), IQErr(std::move(iq)) {}
  Error HumanError;
  Error IQErr;
  std::string Text() const override { return HumanError.Message(); }
  bool Matches(const ErrorDetail& target) const override;
  const Error* Cause() const override { return &IQErr; }
};

// Pairing failures that carry the decoding or storage error behind them.
class PairProtoError final : public ErrorDetail {
 public:
  PairProtoError(std::string msg, Error cause) : Message(std::move(msg)), ProtoErr(std::move(cause)) {}
  std::string Message;
  Error ProtoErr;
  std::string Text() const override { return Message + ": " + format_as(ProtoErr); }
  const Error* Cause() const override { return &ProtoErr; }
};

class PairDatabaseError final : public ErrorDetail {
 public:
  PairDatabaseError(std::string msg, Error cause) : Message(std::move(msg)), DBErr(std::move(cause)) {}
  std::string Message;
  Error DBErr;
  std::string Text() const override { return Message + ": " + format_as(DBErr); }
  const Error* Cause() const override { return &DBErr; }
};

// Builders for the typed errors.
Error NewIQError(int code, std::string text);
Error NewDisconnectedError(std::string action, std::optional<binary::Node> node);
Error NewElementMissingError(std::string tag, std::string in);
Error WrapIQError(Error human, Error iq);

// Predefined typed values.
extern const Error ErrIQForbidden;     // 403 "forbidden"
extern const Error ErrIQNotFound;      // 404 "item-not-found"
extern const Error ErrIQDisconnected;  // action "info query"

// Plain values.
extern const Error ErrClientIsNil;
extern const Error ErrNoSession;
extern const Error ErrIQTimedOut;
extern const Error ErrNotConnected;
extern const Error ErrNotLoggedIn;
extern const Error ErrMessageTimedOut;
// Matched (Is) by the error of a send that ended before anything of it was
// written to the server (a check that refused it, a device list or a store
// commit that failed): nothing of it can reach the recipient.
extern const Error ErrMessageNotWritten;
// err unchanged in text, matching ErrMessageNotWritten as well.
Error MarkNotWritten(Error err);
extern const Error ErrAlreadyConnected;
extern const Error ErrQRAlreadyConnected;
extern const Error ErrQRStoreContainsID;
extern const Error ErrPairInvalidDeviceIdentityHMAC;
extern const Error ErrPairInvalidDeviceSignature;
extern const Error ErrPairRejectedLocally;
extern const Error ErrNotInGroup;
extern const Error ErrGroupNotFound;
extern const Error ErrBroadcastListUnsupported;
extern const Error ErrUnknownServer;
extern const Error ErrRecipientADJID;
extern const Error ErrServerReturnedError;
// The server lists no device of the recipient: the number has no WhatsApp.
extern const Error ErrRecipientHasNoDevices;
extern const Error ErrInvalidInlineBotID;
extern const Error ErrNoURLPresent;
extern const Error ErrFileLengthMismatch;
extern const Error ErrTooShortFile;
extern const Error ErrInvalidMediaHMAC;
extern const Error ErrInvalidMediaEncSHA256;
extern const Error ErrInvalidMediaSHA256;
extern const Error ErrUnknownMediaType;

// The "iq" error answer as an IQError (RawNode set; code, text and error node
// from its "error" child when there is one).
Error parseIQError(const binary::Node& node);

}  // namespace tessera
