/*
 * Checks how typed errors are built, worded and matched. Error answers to info queries are made as
 * nodes and parsed, then compared through Is with fixed errors or with each other, and through As
 * for the typed record behind a wrapper. The later cases build disconnect, missing-element,
 * wrapped and pairing errors directly. The expected texts are exact, so a change of wording breaks
 * these tests.
 */
#include "tessera/errors.hpp"

#include <gtest/gtest.h>

namespace tessera {
namespace {

using binary::Node;
using binary::Value;

// The id and type set here reappear in the raw-answer text expected in TextForms, so change both
// together. With no children the node renders as a self-closing tag.
Node errorAnswer(Value::Nodes children) {
  return Node{"iq", {{"id", Value("1.2-7")}, {"type", Value("error")}}, Value(std::move(children))};
}

TEST(IQErrors, ParseAndMatchByCodeAndText) {
  Error notFound = parseIQError(errorAnswer({Node{"error", {{"code", Value("404")}, {"text", Value("item-not-found")}}, {}}}));
  EXPECT_TRUE(notFound.Is(ErrIQNotFound));
  EXPECT_FALSE(notFound.Is(ErrIQForbidden));
  EXPECT_EQ(notFound.Message(), "info query returned status 404: item-not-found");
  // Found through wrapping, and as its typed record.
  Error wrapped = Error::Wrap("failed to get prekey count on server", notFound);
  EXPECT_TRUE(wrapped.Is(ErrIQNotFound));
  // Asserted rather than expected, because the next lines dereference this pointer.
  ASSERT_NE(wrapped.As<IQError>(), nullptr);
  EXPECT_EQ(wrapped.As<IQError>()->Code, 404);
  ASSERT_TRUE(wrapped.As<IQError>()->RawNode);

  // Same code, other text: no match.
  Error odd = parseIQError(errorAnswer({Node{"error", {{"code", Value("404")}, {"text", Value("gone")}}, {}}}));
  EXPECT_FALSE(odd.Is(ErrIQNotFound));
}

TEST(IQErrors, TextForms) {
  // An error child without a code: matched and rendered by the child's XML.
  Node noCode = errorAnswer({Node{"error", {{"reason", Value("x")}}, {}}});
  Error a = parseIQError(noCode);
  // Parsed a second time so that the match below compares two separate errors, not one with
  // itself.
  Error b = parseIQError(noCode);
  EXPECT_EQ(a.Message(), "info query returned unknown error: <error reason=\"x\"/>");
  EXPECT_TRUE(a.Is(b));
  EXPECT_FALSE(a.Is(ErrIQNotFound));

  // No error child at all: only the raw answer is known.
  Error raw = parseIQError(errorAnswer({}));
  EXPECT_EQ(raw.Message(), "info query returned unexpected response: <iq id=\"1.2-7\" type=\"error\"/>");
  EXPECT_FALSE(raw.Is(parseIQError(errorAnswer({}))))
      << "answers without code or error node match nothing";

  // With no code, error node or raw answer, the text falls back to this last form.
  EXPECT_EQ(MakeError<IQError>().Message(), "unknown info query error");
}

TEST(OtherTypedErrors, DisconnectedMissingWrappedPair) {
  Error d = NewDisconnectedError("info query", Node{"xmlstreamend", {}, {}});
  EXPECT_EQ(d.Message(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(d.Is(ErrIQDisconnected));
  EXPECT_FALSE(NewDisconnectedError("info query (retry)", std::nullopt).Is(ErrIQDisconnected));

  EXPECT_EQ(NewElementMissingError("count", "prekey count response").Message(),
            "missing <count> element in prekey count response");

  Error human = Error::New("you're not allowed to do that");
  // The message shows only the human text, yet Is finds both errors.
  Error w = WrapIQError(human, ErrIQForbidden);
  EXPECT_EQ(w.Message(), "you're not allowed to do that");
  EXPECT_TRUE(w.Is(human));
  EXPECT_TRUE(w.Is(ErrIQForbidden)) << "unwraps to the IQ error";
  EXPECT_FALSE(w.Is(ErrIQNotFound));

  Error cause = Error::New("proto: bad wire type");
  // Here, unlike WrapIQError, the cause's text is appended after a colon.
  Error pe = MakeError<PairProtoError>("failed to parse signed device identity in pair success message", cause);
  EXPECT_EQ(pe.Message(), "failed to parse signed device identity in pair success message: proto: bad wire type");
  EXPECT_TRUE(pe.Is(cause));
  Error de = MakeError<PairDatabaseError>("failed to save device store", cause);
  EXPECT_TRUE(de.Is(cause));
  EXPECT_EQ(de.Message(), "failed to save device store: proto: bad wire type");
}

}  // namespace
}  // namespace tessera
