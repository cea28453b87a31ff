// The programs through plain ALSA on devices shaped as sound cards present
// them: their own rate, two or more channels, samples of 32, 24 or float.
#include <gtest/gtest.h>

#include "beep_render.h"
#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

// How sox writes each of the formats that the shapes use.
std::vector<std::string> sox_encoding(const std::string& format) {
  if (format == "S16_LE") return {"-e", "signed", "-b", "16"};
  if (format == "S32_LE") return {"-e", "signed", "-b", "32"};
  if (format == "S24_3LE") return {"-e", "signed", "-b", "24"};
  if (format == "FLOAT_LE") return {"-e", "floating-point", "-b", "32"};
  if (format == "U8") return {"-e", "unsigned", "-b", "8"};
  return {};
}

class AlsaDevice : public ::testing::Test {
 protected:
  // Starts a server of the test's own whose default ALSA device takes only
  // `shape`, and hears a plain player play the sweep on it, so that a shape
  // that the stand-in cannot play fails here rather than in the program.
  void use(const sound::AlsaShape& shape) {
    sound::own_server(server_, [] { return std::make_unique<sound::PipeWireServer>(); });
    if (!ready()) return;
    env_ = sound::env_for_alsa_shape(server_->server(), shape, home_.path());

    const std::string wav = dir_ / "sweep.wav";
    const std::string raw = dir_ / "sweep.raw";
    proc::Env render_env = proc::inherited_env();
    render_env[render::kWavVariable] = wav;
    ASSERT_EQ(proc::run({SWEEP_RENDERED}, render_env).status, 0);
    const std::vector<std::string> encoding = sox_encoding(shape.format);
    ASSERT_FALSE(encoding.empty()) << "no sox encoding for " << shape.format;
    std::vector<std::string> sox{"sox",
                                 "-q",
                                 wav,
                                 "-t",
                                 "raw",
                                 "-r",
                                 std::to_string(shape.rate),
                                 "-c",
                                 std::to_string(shape.channels)};
    sox.insert(sox.end(), encoding.begin(), encoding.end());
    sox.push_back(raw);
    const proc::Outcome converted = proc::run(sox, render_env);
    ASSERT_EQ(converted.status, 0) << converted.err;

    const sound::Take take =
        sound::record(server_->server(),
                      {"aplay", "-q", "-t", "raw", "-f", shape.format, "-r",
                       std::to_string(shape.rate), "-c", std::to_string(shape.channels), raw},
                      env_);
    ASSERT_EQ(take.outcome.status, 0) << "aplay cannot play this shape: " << take.outcome.err;
    const analysis::Report report = analysis::check(
        take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
    ASSERT_TRUE(report.faults.empty()) << "aplay's sweep is not heard whole on this shape:\n"
                                       << analysis::listed(report);
  }

  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  // Plays `argv` on the device, and checks that it is heard as `requests`.
  void hear(const std::vector<std::string>& argv, const std::vector<recorder::Request>& requests,
            const analysis::Tolerance& tolerance) {
    const sound::Take take = sound::record(server_->server(), argv, env_);
    EXPECT_TRUE(take.outcome.exited);
    EXPECT_EQ(take.outcome.status, 0);
    EXPECT_EQ(take.outcome.out + take.outcome.err, "");
    const analysis::Report report =
        analysis::check(take.recording, expected::heard(requests), tolerance);
    EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
    std::printf("%s: level %.3f FS, sound spans %.3f ms, worst tone %.3f ms off\n", argv[0].c_str(),
                report.level, report.span_ms, report.worst_duration_error_ms);
  }

  const proc::TempDir home_;
  const proc::TempDir dir_;
  std::unique_ptr<sound::PipeWireServer> server_;
  proc::Env env_;
};

class AlsaShapes : public AlsaDevice, public ::testing::WithParamInterface<sound::AlsaShape> {
 protected:
  void SetUp() override { use(GetParam()); }
};

TEST_P(AlsaShapes, SweepIsOneUnbrokenStaircase) {
  hear({SWEEP_BIN}, expected::staircase(), expected::kStaircaseTolerance);
}

const sound::AlsaShape kStereoS32At44k{"44k_s32_stereo", 44100, "S32_LE", 2};

INSTANTIATE_TEST_SUITE_P(
    Devices, AlsaShapes,
    ::testing::Values(sound::AlsaShape{"44k_s16_mono", 44100, "S16_LE", 1},
                      sound::AlsaShape{"96k_s16_mono", 96000, "S16_LE", 1},
                      sound::AlsaShape{"48k_s16_stereo", 48000, "S16_LE", 2}, kStereoS32At44k,
                      sound::AlsaShape{"48k_s24_3le_stereo", 48000, "S24_3LE", 2},
                      sound::AlsaShape{"48k_float_stereo", 48000, "FLOAT_LE", 2},
                      sound::AlsaShape{"48k_s32_6ch", 48000, "S32_LE", 6},
                      sound::AlsaShape{"48k_u8_mono", 48000, "U8", 1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(AlsaDevice, MelodyIsHeardAsScoredOnStereoS32At44k) {
  use(kStereoS32At44k);
  if (!ready()) return;
  // The melody's features, through the same output as the melody, which
  // is heard whole on the default device.
  const std::vector<recorder::Request> melody = expected::short_melody();
  hear(expected::making(TONE_REQUESTS, melody), melody, expected::kMelodyTolerance);
}

}  // namespace
