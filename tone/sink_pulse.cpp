// Output through a sound server that speaks the PulseAudio protocol.
#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"
#include "sink.h"

namespace tone {
namespace {

// Where libpulse's own log goes. It lives in the common library that
// libpulse loads, which has no public header; only pointers to it pass.
struct LogTarget;

// What this output uses of libpulse, resolved when the output opens.
struct Pulse {
  LogTarget* (*log_parse_target)(const char*) = nullptr;
  int (*log_set_target)(LogTarget*) = nullptr;
  void (*log_target_free)(LogTarget*) = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_stream_begin_write) stream_begin_write = nullptr;
  decltype(&pa_stream_cancel_write) stream_cancel_write = nullptr;
  decltype(&pa_stream_connect_playback) stream_connect_playback = nullptr;
  decltype(&pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&pa_stream_drain) stream_drain = nullptr;
  decltype(&pa_stream_get_state) stream_get_state = nullptr;
  decltype(&pa_stream_get_timing_info) stream_get_timing_info = nullptr;
  decltype(&pa_stream_new) stream_new = nullptr;
  decltype(&pa_stream_set_buffer_attr) stream_set_buffer_attr = nullptr;
  decltype(&pa_stream_set_started_callback) stream_set_started_callback = nullptr;
  decltype(&pa_stream_set_underflow_callback) stream_set_underflow_callback = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_stream_update_timing_info) stream_update_timing_info = nullptr;
  decltype(&pa_stream_writable_size) stream_writable_size = nullptr;
  decltype(&pa_stream_write) stream_write = nullptr;

  // Loads libpulse with its log turned off, or not at all: the library
  // prints its errors on stderr, such as a home it cannot write to or a
  // runtime directory of another user, and the programs print nothing.
  bool load() {
    void* library = open_library("libpulse.so.0");
    if (library == nullptr || !bind(library, log_parse_target, "pa_log_parse_target") ||
        !bind(library, log_set_target, "pa_log_set_target") ||
        !bind(library, log_target_free, "pa_log_target_free")) {
      return false;
    }
    LogTarget* nowhere = log_parse_target("null");
    if (nowhere == nullptr) return false;
    const bool quiet = log_set_target(nowhere) >= 0;
    log_target_free(nowhere);
    return quiet && bind(library, context_connect, "pa_context_connect") &&
           bind(library, context_disconnect, "pa_context_disconnect") &&
           bind(library, context_get_server_info, "pa_context_get_server_info") &&
           bind(library, context_get_state, "pa_context_get_state") &&
           bind(library, context_new, "pa_context_new") &&
           bind(library, context_unref, "pa_context_unref") &&
           bind(library, mainloop_dispatch, "pa_mainloop_dispatch") &&
           bind(library, mainloop_free, "pa_mainloop_free") &&
           bind(library, mainloop_get_api, "pa_mainloop_get_api") &&
           bind(library, mainloop_new, "pa_mainloop_new") &&
           bind(library, mainloop_poll, "pa_mainloop_poll") &&
           bind(library, mainloop_prepare, "pa_mainloop_prepare") &&
           bind(library, operation_get_state, "pa_operation_get_state") &&
           bind(library, operation_unref, "pa_operation_unref") &&
           bind(library, stream_begin_write, "pa_stream_begin_write") &&
           bind(library, stream_cancel_write, "pa_stream_cancel_write") &&
           bind(library, stream_connect_playback, "pa_stream_connect_playback") &&
           bind(library, stream_disconnect, "pa_stream_disconnect") &&
           bind(library, stream_drain, "pa_stream_drain") &&
           bind(library, stream_get_state, "pa_stream_get_state") &&
           bind(library, stream_get_timing_info, "pa_stream_get_timing_info") &&
           bind(library, stream_new, "pa_stream_new") &&
           bind(library, stream_set_buffer_attr, "pa_stream_set_buffer_attr") &&
           bind(library, stream_set_started_callback, "pa_stream_set_started_callback") &&
           bind(library, stream_set_underflow_callback, "pa_stream_set_underflow_callback") &&
           bind(library, stream_unref, "pa_stream_unref") &&
           bind(library, stream_update_timing_info, "pa_stream_update_timing_info") &&
           bind(library, stream_writable_size, "pa_stream_writable_size") &&
           bind(library, stream_write, "pa_stream_write");
  }
};

// Read before any library is opened that could start a thread, and
// nothing in the programs sets a variable.
const char* variable(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

// Whether `path` may be there: only "no such file" is an answer.
bool may_exist(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Whether a client configuration file may point libpulse at a server
// other than its sockets: an address, the X display, the local host, or
// a file included that says so.
bool config_may_name_server(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool names = false;
  std::array<char, 512> line{};
  while (!names && std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
    std::string_view key(line.data());
    key.remove_prefix(std::min(key.find_first_not_of(" \t\r\n"), key.size()));
    key = key.substr(0, key.find_first_of("=#;\r\n"));
    names = key.starts_with(".include") || key.starts_with("default-server") ||
            key.starts_with("auto-connect-");
  }
  names = names || std::ferror(file) != 0;
  std::fclose(file);
  return names;
}

bool config_dir_may_name_server(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool names = false;
  // No other thread shares this directory stream.
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (name.ends_with(".conf"))
      names = names || config_may_name_server(path + '/' + entry->d_name);
  }
  closedir(dir);
  return names;
}

// Loading libpulse costs some 2 MB and a few ms even where no server runs,
// so it is skipped where it could find none: no server named by the
// environment, an X display or the client configuration, and no socket
// where a user's or the system's server listens. In any doubt, it loads.
bool server_may_be_found() {
  for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_CONFIG_PATH",
                           "PULSE_RUNTIME_PATH", "DISPLAY"}) {
    if (variable(name) != nullptr) return true;
  }
  const char* runtime = variable("XDG_RUNTIME_DIR");
  const char* home = variable("HOME");
  if (runtime == nullptr || home == nullptr) return true;
  const std::string user = home;
  return may_exist(std::string(runtime) + "/pulse/native") || may_exist("/run/pulse/native") ||
         may_exist("/var/run/pulse/native") || may_exist(user + "/.pulse/client.conf") ||
         may_exist(user + "/.config/pulse/client.conf") ||
         config_may_name_server("/etc/pulse/client.conf") ||
         config_dir_may_name_server("/etc/pulse/client.conf.d");
}

constexpr std::size_t kFrameBytes = sizeof(std::int16_t);
constexpr std::size_t kLeadFrames = std::size_t{kPreferredRate} / 1000 * kLeadMs;
// A third of the lead, from which a stream that ran dry plays on.
constexpr auto kPrebufBytes =
    static_cast<std::uint32_t>(std::size_t{kPreferredRate} / 1000 * (kLeadMs / 3) * kFrameBytes);

class PulseSink final : public Sink {
 public:
  ~PulseSink() override {
    if (stream_ != nullptr) {
      pa_.stream_disconnect(stream_);
      pa_.stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_.context_disconnect(context_);
      pa_.context_unref(context_);
    }
    if (loop_ != nullptr) pa_.mainloop_free(loop_);
  }

  // Sets `stuck` when a server took the connection but did not answer in time.
  bool open(Patience& patience, bool& stuck) {
    if (!server_may_be_found() || !pa_.load()) return false;
    loop_ = pa_.mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_.context_new(pa_.mainloop_get_api(loop_), "tone");
    if (context_ == nullptr) return false;
    // Never start a server on the user's behalf.
    if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    const bool opened = connect(patience);
    stuck = !opened && !patience.gave_up() && patience.slice_ms() == 0;
    return opened;
  }

  unsigned rate() const override { return kPreferredRate; }

 private:
  bool connect(Patience& patience) {
    if (!wait_for([this] { return pa_.context_get_state(context_) == PA_CONTEXT_READY; },
                  patience)) {
      return false;
    }
    // Who the server is decides how the stream starts (see start()).
    pa_operation* info = pa_.context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* server, void* self) {
          static_cast<PulseSink*>(self)->rewinds_ =
              server == nullptr || server->server_name == nullptr ||
              std::strstr(server->server_name, "PipeWire") == nullptr;
        },
        this);
    if (info == nullptr) return false;
    return complete(info, patience) && open_stream(patience);
  }

 public:
  // Renders the first lead into a buffer of our own, and the rest straight
  // into the server's, so that the audio is never copied again.
  bool play(SquareSynth& synth, std::size_t frames, Patience& patience) override {
    if (!started_) {
      const std::size_t held = first_.size();
      const std::size_t take = std::min(frames, kLeadFrames - held);
      first_.resize(held + take);
      synth.render(first_.data() + held, take);
      frames -= take;
      if (first_.size() < kLeadFrames) return true;
      if (!start(patience)) return false;
    }
    while (frames > 0) {
      if (!healthy(patience)) return false;
      const std::size_t writable = pa_.stream_writable_size(stream_);
      if (writable == static_cast<std::size_t>(-1)) return fail(patience);
      if (writable < kFrameBytes) {
        if (!iterate(patience)) return false;
        continue;
      }
      if (!hear_the_server(patience) || !healthy(patience)) return false;
      std::size_t bytes = std::min(writable, (silence_ + frames) * kFrameBytes);
      void* data = nullptr;
      if (pa_.stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr) {
        return fail(patience);
      }
      const std::size_t count = bytes / kFrameBytes;
      if (count == 0) {
        pa_.stream_cancel_write(stream_);
        return fail(patience);
      }
      auto* samples = static_cast<std::int16_t*>(data);
      const std::size_t quiet = std::min(count, silence_);
      std::fill_n(samples, quiet, std::int16_t{0});
      synth.render(samples + quiet, count - quiet);
      if (pa_.stream_write(stream_, data, count * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return fail(patience);
      }
      silence_ -= quiet;
      patience.progressed();
      frames -= count - quiet;
    }
    return true;
  }

  void drain(Patience& patience) override {
    // A run shorter than the lead starts only now.
    if (!healthy(patience) || !start(patience)) return;
    // What is queued and the sink's latency must pass before the server
    // can say that all was heard; only a stall beyond them is one.
    patience.begin(queued(patience));
    pa_operation* op = pa_.stream_drain(stream_, nullptr, nullptr);
    if (op == nullptr) {
      fail(patience);
      return;
    }
    complete(op, patience);
  }

 private:
  static std::uint32_t bytes_for_ms(unsigned ms) {
    return static_cast<std::uint32_t>(std::size_t{kPreferredRate} / 1000 * ms * kFrameBytes);
  }

  static pa_buffer_attr buffer_attr(std::uint32_t prebuf) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes_for_ms(kLeadMs);
    attr.prebuf = prebuf;
    attr.minreq = bytes_for_ms(kLeadMs / 3);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  bool open_stream(Patience& patience) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kPreferredRate, 1};
    stream_ = pa_.stream_new(context_, "tone", &spec, nullptr);
    if (stream_ == nullptr) return false;
    pa_.stream_set_underflow_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseSink*>(self)->ran_dry_ = true; },
        this);
    // The daemon says so when its sink first reads the stream (see start()).
    pa_.stream_set_started_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseSink*>(self)->playing_ = true; },
        this);
    // A server that rewinds plays the stream from the moment it is
    // connected, silence until the first tones arrive (see start()), and
    // prebuffers only from the lead on; one that does not prebuffers from
    // the start, and so is never set up again while it plays.
    const pa_buffer_attr attr = buffer_attr(rewinds_ ? 0 : kPrebufBytes);
    if (pa_.stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                    nullptr) < 0) {
      return false;
    }
    return wait_for([this] { return pa_.stream_get_state(stream_) == PA_STREAM_READY; }, patience);
  }

  // Sends the first lead in one piece, where the server is playing the
  // stream. Sound that reaches a server before it plays a stream makes
  // PulseAudio rewind its sink so that the stream is heard at once, and
  // whatever a sink's monitor had already passed on of what it rewinds over
  // is lost there: the start of the first tone. So a server that may rewind
  // gets the lead once it has begun to play the stream. PipeWire's never
  // rewinds, and would play the lead a whole cycle later for the wait.
  // Sent in one piece, the lead also cannot run dry while a slow program
  // writes its first tones; it just starts later.
  bool start(Patience& patience) {
    if (started_) return true;
    started_ = true;
    // A run whose requests were all of no duration has no lead, and
    // libpulse aborts on an empty write.
    if (first_.empty()) return true;
    if (rewinds_ && !wait_until_playing(patience)) return false;
    const bool sent = pa_.stream_write(stream_, first_.data(), first_.size() * kFrameBytes, nullptr,
                                       0, PA_SEEK_RELATIVE_ON_READ) >= 0;
    first_ = {};
    ran_dry_ = false;  // before the lead, as it always is
    if (!sent) return fail(patience);
    patience.progressed();
    return !rewinds_ || prebuffer_from_now_on(patience);
  }

  // From the lead on, the stream prebuffers: once it runs dry, as when the
  // program was stopped (Ctrl-Z) for longer than the lead, the server stops
  // its read index and plays the stream again where it stopped once a
  // third of the lead is there. With none, it would play on through
  // silence, and what came next would land behind where it plays. A
  // prebuffering stream also hands its sink nothing once it is dry, so
  // PulseAudio acknowledges its drain once the last of it is played: with
  // silence handed over, a sink that rewinds (a null sink) kept it to
  // rewind over and never did. The drain itself lifts the prebuffering.
  bool prebuffer_from_now_on(Patience& patience) {
    const pa_buffer_attr attr = buffer_attr(kPrebufBytes);
    pa_operation* op = pa_.stream_set_buffer_attr(stream_, &attr, nullptr, nullptr);
    if (op == nullptr) return fail(patience);
    pa_.operation_unref(op);  // what follows is answered after it
    return true;
  }

  // Reads all the server has said, before answering its requests for more:
  // its word that the stream ran dry comes after them. PulseAudio plays a
  // stream that ran dry again by rewinding its sink over the silence it
  // played in the stream's place, as far as the sink's latency. What the
  // sink had already passed on (to a monitor, a sound server's ALSA
  // plugin) is not taken back, so the start of what follows would be lost
  // there: it gets silence as long as the sink's latency to rewind over,
  // the whole of what the sink is configured to hold, since it may have
  // rendered that far ahead when it rewinds, not only what it held when
  // asked.
  bool hear_the_server(Patience& patience) {
    for (int round = 0; round < 64; ++round) {
      if (pa_.mainloop_prepare(loop_, 0) < 0 || pa_.mainloop_poll(loop_) < 0) break;
      if (pa_.mainloop_dispatch(loop_) <= 0) break;
    }
    if (!ran_dry_) return true;
    ran_dry_ = false;
    if (!rewinds_) return true;
    const pa_timing_info* timing = timing_info(patience);
    if (timing == nullptr) return false;
    const pa_usec_t sink = std::max(timing->sink_usec, timing->configured_sink_usec);
    silence_ =
        static_cast<std::size_t>((sink + timing->transport_usec) * kPreferredRate / 1000000 + 1);
    return true;
  }

  // How long what is queued and the sink's latency take to be heard.
  Patience::Duration queued(Patience& patience) {
    const pa_timing_info* timing = timing_info(patience);
    if (timing == nullptr) return Patience::Duration::zero();
    const std::int64_t bytes = std::max<std::int64_t>(0, timing->write_index - timing->read_index);
    const auto per_second = static_cast<std::int64_t>(kPreferredRate * kFrameBytes);
    return std::chrono::microseconds(timing->sink_usec) +
           std::chrono::microseconds(timing->transport_usec) +
           std::chrono::microseconds(bytes * 1000000 / per_second);
  }

  // The server's latest indices and latency, or null.
  const pa_timing_info* timing_info(Patience& patience) {
    pa_operation* op = pa_.stream_update_timing_info(stream_, nullptr, nullptr);
    if (op == nullptr) {
      fail(patience);
      return nullptr;
    }
    return complete(op, patience) ? pa_.stream_get_timing_info(stream_) : nullptr;
  }

  // A sink reads a new stream only once it has played what it already
  // holds, up to 2 s that an idle null sink rendered ahead: that wait is no
  // stall. Given up, it would cost the lead, and with it the prebuffering
  // that the drain's acknowledgement needs. The daemon says unasked when it
  // plays the stream, so the wait need not ask it again and again.
  bool wait_until_playing(Patience& patience) {
    if (playing_) return true;
    const pa_timing_info* timing = timing_info(patience);
    if (timing == nullptr) return false;
    patience.begin(std::chrono::microseconds(timing->sink_usec + timing->transport_usec));
    return wait_for([this] { return playing_; }, patience);
  }

  // False, and the output lost, when the server is gone.
  bool healthy(Patience& patience) {
    if (PA_CONTEXT_IS_GOOD(pa_.context_get_state(context_)) &&
        (stream_ == nullptr || PA_STREAM_IS_GOOD(pa_.stream_get_state(stream_)))) {
      return true;
    }
    return fail(patience);
  }

  // A call into libpulse failed: the connection or the stream is gone.
  static bool fail(Patience& patience) {
    patience.lost();
    return false;
  }

  // Runs one round of the main loop, waiting at most what `patience`
  // allows, and `at_most_ms` when that is shorter.
  bool iterate(Patience& patience, int at_most_ms = Patience::kSliceMs) {
    const int slice = std::min(patience.slice_ms(), at_most_ms);
    if (slice <= 0) return false;
    const Clock::time_point began = Clock::now();
    if (pa_.mainloop_prepare(loop_, slice * 1000) < 0 || pa_.mainloop_poll(loop_) < 0 ||
        pa_.mainloop_dispatch(loop_) < 0) {
      return fail(patience);
    }
    patience.waited(began, slice);
    return true;
  }

  // Waits, as `patience` allows, for `op` to end, and lets it go.
  bool complete(pa_operation* op, Patience& patience) {
    const bool done = wait_for(
        [this, op] { return pa_.operation_get_state(op) != PA_OPERATION_RUNNING; }, patience);
    pa_.operation_unref(op);
    return done;
  }

  template <typename Done>
  bool wait_for(Done done, Patience& patience) {
    while (!done()) {
      if (!healthy(patience) || !iterate(patience)) return false;
    }
    return true;
  }

  Pulse pa_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool rewinds_ = true;  // until the server says who it is
  bool started_ = false;
  bool ran_dry_ = false;             // the server said so since we last wrote
  bool playing_ = false;             // the server has begun to play the stream
  std::size_t silence_ = 0;          // frames to send before the next sound
  std::vector<std::int16_t> first_;  // the first lead, until it is sent
};

}  // namespace

std::unique_ptr<Sink> open_pulse_sink(Patience& patience, bool& server_stuck) {
  auto sink = std::make_unique<PulseSink>();
  if (!sink->open(patience, server_stuck)) return nullptr;
  return sink;
}

}  // namespace tone
