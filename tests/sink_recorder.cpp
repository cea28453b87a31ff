// Records what a PipeWire sink plays, as 16-bit mono WAV, until SIGINT.
//
//   sink_recorder [--only] SINK RATE FILE
//
// With --only, a sink removed ends what is heard of it; without, the
// session manager links the recorder to another, as it would any stream.
// Only a test that removes a sink asks for that; every other take records
// as any capture stream does.
//
// A recorder that writes from its main thread loses whole graph cycles when
// that thread is held up for a few cycles: the stream's few buffers fill and
// the graph drops what follows. This one copies each cycle out in the
// real-time thread, into a ring that holds a minute, and writes the file from
// there. Should the graph skip it anyway, it says how much it lost on stderr,
// and where in the file, and exits 3, so that a take it lost part of is never
// taken for the program's.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Recorder {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_source* wake = nullptr;
  std::FILE* file = nullptr;
  unsigned rate = 0;
  std::vector<std::int16_t> ring;
  std::atomic<std::uint64_t> taken{0};  // samples put in the ring, by the real-time thread
  std::atomic<std::uint64_t> saved{0};  // samples written to the file, by the main thread
  std::atomic<std::uint64_t> lost{0};   // samples the graph or a full ring cost the take
  // Where the first losses fell, as samples of the file before them.
  std::array<std::uint64_t, 32> lost_at{};
  std::atomic<std::size_t> losses{0};
  std::uint64_t last_tick = 0;    // the graph's clock at our last cycle
  std::uint64_t last_frames = 0;  // what that cycle gave us, in our frames
  bool ticking = false;
  bool failed = false;
};

void put_le(unsigned char* at, std::uint32_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A canonical 44-byte header; `data_bytes` is 0xFFFFFFFF until the end is known.
bool write_header(std::FILE* file, unsigned rate, std::uint32_t data_bytes) {
  unsigned char h[44] = {};
  std::memcpy(h, "RIFF", 4);
  put_le(h + 4, data_bytes == 0xFFFFFFFFU ? data_bytes : 36 + data_bytes, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);  // PCM
  put_le(h + 22, 1, 2);  // mono
  put_le(h + 24, rate, 4);
  put_le(h + 28, rate * 2, 4);
  put_le(h + 32, 2, 2);
  put_le(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, data_bytes, 4);
  return std::fwrite(h, sizeof h, 1, file) == 1;
}

void lose(Recorder& r, std::uint64_t frames) {
  r.lost.fetch_add(frames, std::memory_order_relaxed);
  const std::size_t n = r.losses.load(std::memory_order_relaxed);
  if (n < r.lost_at.size()) r.lost_at[n] = r.taken.load(std::memory_order_relaxed);
  r.losses.store(n + 1, std::memory_order_release);
}

// Real-time thread: copy the cycle out and hand the buffer straight back.
void on_process(void* data) {
  auto& r = *static_cast<Recorder*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(r.stream);
  if (buffer == nullptr) return;
  const spa_data& d = buffer->buffer->datas[0];
  std::uint32_t frames = 0;
  if (d.data != nullptr && d.chunk != nullptr) {
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t bytes = std::min(d.chunk->size, d.maxsize - offset);
    frames = bytes / 2;
    const auto* in =
        reinterpret_cast<const std::int16_t*>(static_cast<const char*>(d.data) + offset);
    const std::uint64_t at = r.taken.load(std::memory_order_relaxed);
    if (at + frames - r.saved.load(std::memory_order_acquire) > r.ring.size()) {
      lose(r, frames);
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) r.ring[(at + i) % r.ring.size()] = in[i];
      r.taken.store(at + frames, std::memory_order_release);
    }
  }
  // A cycle the graph ran without us, or one that gave us nothing, shows as
  // its clock running ahead of what we were given. The clock counts at the
  // graph's rate, which may not be ours: a resampler's cycles differ from
  // the quantum by a frame or two, a missed one by a whole quantum.
  pw_time time{};
  if (pw_stream_get_time_n(r.stream, &time, sizeof time) == 0 && time.rate.num > 0 &&
      time.rate.denom > 0) {
    const auto ours = [&](std::uint64_t ticks) {
      return ticks * time.rate.num * r.rate / time.rate.denom;
    };
    if (r.ticking && time.ticks > r.last_tick) {
      const std::uint64_t passed = ours(time.ticks - r.last_tick);
      if (passed > r.last_frames + r.last_frames / 2) {
        lose(r, passed - r.last_frames);
      }
    }
    if (frames > 0) {
      r.last_tick = time.ticks;
      r.last_frames = frames;
      r.ticking = true;
    }
  }
  pw_stream_queue_buffer(r.stream, buffer);
  pw_loop_signal_event(pw_main_loop_get_loop(r.loop), r.wake);
}

// Main thread: write what the ring holds, so that the file grows each cycle.
void save(Recorder& r) {
  const std::uint64_t end = r.taken.load(std::memory_order_acquire);
  std::uint64_t at = r.saved.load(std::memory_order_relaxed);
  while (at < end) {
    const std::uint64_t start = at % r.ring.size();
    const std::uint64_t count = std::min(end - at, r.ring.size() - start);
    if (std::fwrite(&r.ring[start], 2, count, r.file) != count) r.failed = true;
    at += count;
  }
  if (std::fflush(r.file) != 0) r.failed = true;
  r.saved.store(at, std::memory_order_release);
}

void on_wake(void* data, std::uint64_t) { save(*static_cast<Recorder*>(data)); }

void on_quit(void* data, int) { pw_main_loop_quit(static_cast<Recorder*>(data)->loop); }

void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  if (state == PW_STREAM_STATE_ERROR) {
    static_cast<Recorder*>(data)->failed = true;
    pw_main_loop_quit(static_cast<Recorder*>(data)->loop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool only = argc == 5 && std::strcmp(argv[1], "--only") == 0;
  if (argc != (only ? 5 : 4)) {
    std::fprintf(stderr, "usage: sink_recorder [--only] SINK RATE FILE\n");
    return 2;
  }
  if (only) {
    --argc;
    ++argv;
  }
  Recorder r;
  r.rate = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  r.ring.resize(std::size_t{r.rate} * 60);
  r.file = std::fopen(argv[3], "wb");
  if (r.rate == 0 || r.file == nullptr || !write_header(r.file, r.rate, 0xFFFFFFFFU) ||
      std::fflush(r.file) != 0) {
    std::fprintf(stderr, "sink_recorder: cannot write %s\n", argv[3]);
    return 1;
  }

  pw_init(&argc, &argv);
  r.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(r.loop);
  r.wake = pw_loop_add_event(loop, on_wake, &r);
  pw_loop_add_signal(loop, SIGINT, on_quit, &r);
  pw_loop_add_signal(loop, SIGTERM, on_quit, &r);

  const std::string node_rate = "1/" + std::to_string(r.rate);
  // Mono as the mean of the sink's channels, as the PulseAudio daemon's
  // monitor gives it, so that a level reads as on each channel; the graph
  // would otherwise sum them at -3 dB, 3 dB above what each plays.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
      PW_KEY_APP_NAME, "sink_recorder", PW_KEY_NODE_NAME, "sink_recorder", PW_KEY_TARGET_OBJECT,
      argv[1], PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_RATE, node_rate.c_str(),
      "channelmix.normalize", "true", nullptr);
  if (only) pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state;
    e.process = on_process;
    return e;
  }();
  // The real-time configuration, which gives the data thread its priority.
  pw_context* context =
      pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  pw_core* core = context == nullptr ? nullptr : pw_context_connect(context, nullptr, 0);
  spa_hook listener{};
  if (core != nullptr) {
    r.stream = pw_stream_new(core, "sink_recorder", props);
    if (r.stream != nullptr) pw_stream_add_listener(r.stream, &listener, &events, &r);
  }

  std::uint8_t pod[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = r.rate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (r.stream == nullptr ||
      pw_stream_connect(r.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    std::fprintf(stderr, "sink_recorder: cannot connect to %s\n", argv[1]);
    return 1;
  }
  pw_main_loop_run(r.loop);

  pw_stream_disconnect(r.stream);
  save(r);
  const std::uint64_t samples = r.saved.load();
  if (std::fseek(r.file, 0, SEEK_SET) != 0 ||
      !write_header(r.file, r.rate, static_cast<std::uint32_t>(samples * 2)) ||
      std::fclose(r.file) != 0) {
    r.failed = true;
  }
  pw_stream_destroy(r.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(r.loop);
  pw_deinit();
  if (r.failed) {
    std::fprintf(stderr, "sink_recorder: the recording failed\n");
    return 1;
  }
  if (r.lost > 0) {
    std::fprintf(stderr, "sink_recorder: lost at");
    const std::size_t n = std::min(r.losses.load(), r.lost_at.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::fprintf(stderr, " %llu", static_cast<unsigned long long>(r.lost_at[i]));
    }
    if (r.losses.load() > n) std::fprintf(stderr, " and later");
    std::fprintf(stderr, "; %llu frames of %llu\n", static_cast<unsigned long long>(r.lost.load()),
                 static_cast<unsigned long long>(samples));
    return 3;
  }
  return 0;
}
