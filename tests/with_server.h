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

// Hears the programs through the backend it is given: the shared server,
// or a PulseAudio daemon of the test's own.
class ThroughBackend : public ::testing::TestWithParam<sound::Backend> {
 protected:
  void SetUp() override {
    if (GetParam().hearing == sound::Hearing::shared_pipewire) {
      shared_ = sound::find_server();
      if (shared_) return;
      if (proc::in_ci()) FAIL() << "no sound server for the tests: run them from the test script";
      GTEST_SKIP() << "no sound server for the tests";
    }
    try {
      own_ = sound::private_server_for(GetParam());
    } catch (const std::exception& e) {
      if (proc::in_ci()) FAIL() << e.what();
      GTEST_SKIP() << e.what();
    }
  }

  const sound::Server& server() const { return own_ ? own_->server() : *shared_; }
  proc::Env env() const { return sound::env_for(server(), GetParam()); }

 private:
  std::optional<sound::Server> shared_;
  std::unique_ptr<sound::PrivateServer> own_;
};
