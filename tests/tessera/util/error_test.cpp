/*
 * Checks that wrapping an Error puts the step's text in front while Is, As and Unwrap still reach
 * the cause. The small helpers below give the TRY macros functions to return from early.
 */
#include <gtest/gtest.h>

#include "tessera/util/result.hpp"

using tessera::Error;
using tessera::Result;

namespace {

const Error ErrSentinel = Error::New("websocket not connected");
const Error ErrOther = Error::New("websocket not connected");  // same text, other identity

// Matches by value where sentinels match by identity, so two separate objects with code 404 are
// equal. The cast gives null for another detail type, which counts as no match.
struct CodeError final : tessera::ErrorDetail {
  explicit CodeError(int c) : code(c) {}
  int code;
  std::string Text() const override { return "code " + std::to_string(code); }
  bool Matches(const tessera::ErrorDetail& t) const override {
    auto* o = dynamic_cast<const CodeError*>(&t);
    return o && o->code == code;
  }
};

Result<int> Half(int v) {
  if (v % 2) return Error::Format("odd value {}", v);
  return v / 2;
}

// Either step can end the function with its error: 12 gives 6, then 3, but 6 gives 3 and the
// second Half fails with "odd value 3".
Result<int> Quarter(int v) {
  TRY_ASSIGN(int h, Half(v));
  TRY_ASSIGN(int q, Half(h));
  return q;
}

// An empty Error means success and lets execution pass the macro; a failing one is returned with
// the text in front.
Error Step(bool fail) {
  TRY_WRAP(fail ? ErrSentinel : Error{}, "failed to send");
  return {};
}

}  // namespace

TEST(Error, WrapsWithStepTextsAndMatchesSentinelsByIdentity) {
  Error e = Error::Wrap("failed to send message node", Error::Wrap("noise", ErrSentinel));
  EXPECT_EQ(e.Message(), "failed to send message node: noise: websocket not connected");
  EXPECT_TRUE(e.Is(ErrSentinel));
  EXPECT_FALSE(e.Is(ErrOther)) << "same text must not match a different sentinel";
  // An empty Error matches another empty one, but never a real error in either direction.
  EXPECT_FALSE(Error{}.Is(ErrSentinel));
  EXPECT_TRUE(Error{}.Is(Error{}));
  EXPECT_FALSE(e.Is(Error{}));
  // Unwrap removes one layer, so the inner "noise" text remains.
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_EQ(e.Unwrap()->Message(), "noise: websocket not connected");
}

TEST(Error, TypedErrorsAreFoundAndMatchedThroughWrapping) {
  Error e = Error::WrapF(tessera::MakeError<CodeError>(404), "failed to get {}", "devices");
  EXPECT_EQ(e.Message(), "failed to get devices: code 404");
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, 404);
  EXPECT_TRUE(e.Is(tessera::MakeError<CodeError>(404)));
  EXPECT_FALSE(e.Is(tessera::MakeError<CodeError>(500)));
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(12), 3);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd value 3");
  EXPECT_TRUE(Step(false).ok());
  Error s = Step(true);
  EXPECT_EQ(s.Message(), "failed to send: websocket not connected");
  EXPECT_TRUE(s.Is(ErrSentinel));
}
