#pragma once
// One running gateway shared by every case of a test suite: started before
// the first case, stopped (and its exit status checked) after the last.
// Cases keep out of each other's way by using numbers of their own.
#include <gtest/gtest.h>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {

class SharedRigSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = GatewayRig::Create();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    rig_ = std::move(r).value().release();
    ASSERT_FALSE(rig_->Start()) << rig_->Output();
  }
  static void TearDownTestSuite() {
    if (rig_ && rig_->Running()) EXPECT_EQ(rig_->Stop(), 0) << rig_->Output();
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(rig_, nullptr); }

  static inline GatewayRig* rig_ = nullptr;
};

}  // namespace lintas::testing
