// SPDX-License-Identifier: MIT
// The driver tests' fixture: a port opened with DosOpen, as start-up opens
// it, on the slave of a fresh far end that is in the kernel's cooked state,
// so that whatever raw mode the line is in comes from the driver.  The test
// plays the peer on line.master() and reads the device's settings with
// line.Line().  The port is closed after the test unless the test closed
// it (and set port to 0).
#pragma once

#include <gtest/gtest.h>

#include "support/far_end.h"
#include "support/port_requests.h"

namespace vtest {

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(line.device().empty());
    ASSERT_EQ(OpenPort(line.device(), &port), 0);
  }
  void TearDown() override {
    if (port != 0) {
      EXPECT_EQ(DosClose(port), 0);
    }
  }

  FarEnd line{LineStart::Cooked};
  HFILE port = 0;
};

}  // namespace vtest
