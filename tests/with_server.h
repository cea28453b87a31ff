// For tests that listen through the sound server the test script starts.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "sound_server.h"

// Skips without the server, but fails in CI, where it must be there.
class WithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = sound::find_server();
    if (server_) return;
    if (proc::in_ci()) FAIL() << "no sound server for the tests: run them from the test script";
    GTEST_SKIP() << "no sound server for the tests";
  }

  std::optional<sound::Server> server_;
};
