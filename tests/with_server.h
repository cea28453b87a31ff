// For tests that listen through a sound server. Each test has a server of
// its own, so that tests can run side by side and none hears another.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sound_server.h"
#include "ways.h"

namespace sound {

// Starts `server` with `start`. When none can run here, the test is skipped,
// or failed in CI, where one must run.
template <typename Server, typename Start>
void own_server(std::unique_ptr<Server>& server, Start start) {
  try {
    server = start();
  } catch (const std::exception& e) {
    if (proc::in_ci()) FAIL() << e.what();
    GTEST_SKIP() << e.what();
  }
}

// A run that ended by itself, in time, silently and with status 0.
inline void expect_clean_exit(const proc::Outcome& outcome) {
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
}

}  // namespace sound

// Hears the programs through a private PipeWire.
class WithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sound::own_server(own_, [] { return std::make_unique<sound::PipeWireServer>(); });
  }

  const sound::Server& server() const { return own_->server(); }
  const sound::PipeWireServer& own() const { return *own_; }

 private:
  std::unique_ptr<sound::PipeWireServer> own_;
};

// Hears the programs through the backend that `backend()` reads off the
// test's parameter, on a server of its own that the test may also harm.
template <typename Param>
class ThroughBackendOf : public ::testing::TestWithParam<Param> {
 protected:
  virtual const sound::Backend& backend() const = 0;

  void SetUp() override {
    sound::own_server(own_, [this] { return sound::private_server_for(backend()); });
  }

  const sound::Server& server() const { return own_->server(); }
  proc::Env env() const { return sound::env_for(server(), backend()); }
  sound::PrivateServer& own() { return *own_; }

 private:
  std::unique_ptr<sound::PrivateServer> own_;
};

// The same, for a test whose parameter is the backend.
class ThroughBackend : public ThroughBackendOf<sound::Backend> {
 protected:
  const sound::Backend& backend() const override { return GetParam(); }
};
