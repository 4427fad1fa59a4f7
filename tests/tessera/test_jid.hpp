#pragma once
// JIDs written as literals in tests. A literal that does not parse fails the
// test that wrote it instead of handing on an empty or half-read JID.
#include <gtest/gtest.h>

#include <string>

#include "tessera/types/jid.hpp"

namespace tessera::testing {

inline types::JID jid(const std::string& s) {
  auto r = types::ParseJID(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : types::JID{};
}

}  // namespace tessera::testing
