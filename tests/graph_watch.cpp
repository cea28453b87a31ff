// Says on stderr each cycle that a PipeWire graph's driver began and never
// completed, as the graph's own profiler tells it, with each node that was
// still at work in it or finished late, until SIGINT. Says
// "watching" on stdout once the profiler is bound, and "received" with the
// time after each batch of reports, which the profiler sends once a second.
//
//   graph_watch
//
// A machine that holds up the graph's real-time threads for a cycle makes
// the driver start the cycle it missed and the next one back to back. The
// nodes woken for the first are still at work as the second starts, and a
// cycle of what they play is not heard: the program's stream and the
// recorder's alike. The driver's clock then has moved on by two cycles
// between two reports. PipeWire's log says "graph not finished" at most once
// in 2 s, and of these cycles it said nothing at all. Each line is stamped
// with the cycle's start on the clock of PipeWire's log, so that a take can
// tell such a cycle from one that its own harm cost.
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>
#include <spa/utils/string.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>

namespace {

struct Watch {
  pw_main_loop* loop = nullptr;
  pw_registry* registry = nullptr;
  pw_proxy* profiler = nullptr;
  spa_hook registry_listener{};
  spa_hook profiler_listener{};
  // Each driver's clock at its last report: position and cycle length.
  std::map<std::int32_t, std::pair<std::int64_t, std::int64_t>> clocks;
};

std::int64_t nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// As a node's activation says where it stands in the cycle.
const char* unfinished(std::int32_t status) {
  switch (status) {
    case 1:  // triggered
      return "woken";
    case 2:  // awake
      return "at work";
    default:  // not in this cycle yet, or finished
      return nullptr;
  }
}

// One profiler report: the driver's clock, its times, then each follower's.
// The profiler's times are on the monotonic clock; the log's on the raw one.
void check_cycle(Watch& w, const spa_pod* report, std::int64_t raw_minus_monotonic) {
  std::int32_t driver_id = -1;
  std::int64_t position = -1;
  std::int64_t duration = 0;
  std::int64_t due = 0;    // when the driver's clock had this cycle start
  std::int64_t mixed = 0;  // when the driver itself woke to take the cycle in
  std::string driver;
  std::string left;
  const auto* object = reinterpret_cast<const spa_pod_object*>(report);
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    if (prop->key == SPA_PROFILER_clock) {
      std::int32_t flags = 0;
      std::int32_t id = 0;
      const char* name = nullptr;
      spa_fraction rate{};
      if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&flags), SPA_POD_Int(&id),
                               SPA_POD_String(&name), SPA_POD_Long(&due), SPA_POD_Fraction(&rate),
                               SPA_POD_Long(&position), SPA_POD_Long(&duration)) < 0) {
        return;
      }
    } else if (prop->key == SPA_PROFILER_driverBlock || prop->key == SPA_PROFILER_followerBlock) {
      std::int32_t id = 0;
      const char* name = nullptr;
      std::int64_t times[4] = {};  // the driver's last start, then this one's, awake, finish
      std::int32_t status = 0;
      if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&id), SPA_POD_String(&name),
                               SPA_POD_Long(&times[0]), SPA_POD_Long(&times[1]),
                               SPA_POD_Long(&times[2]), SPA_POD_Long(&times[3]),
                               SPA_POD_Int(&status)) < 0) {
        return;
      }
      // Named only where said, not for every node of every cycle.
      const auto node = [&] {
        return std::string(name == nullptr ? "" : name) + "-" + std::to_string(id);
      };
      if (prop->key == SPA_PROFILER_driverBlock) {
        driver_id = id;
        driver = node();
        mixed = times[2];
      } else if (const char* state = unfinished(status)) {
        left += ", " + node() + " " + state;
      } else if (status == 3 && mixed > 0 && times[3] > mixed) {
        left += ", " + node() + " late";  // finished after the driver had taken the cycle in
      }
    }
  }
  if (driver_id < 0 || position < 0) return;
  const auto last = w.clocks.find(driver_id);
  const bool known = last != w.clocks.end();
  const auto [was, length] = known ? last->second : std::pair<std::int64_t, std::int64_t>{};
  w.clocks[driver_id] = {position, duration};
  // A new quantum moves the clock by its new length at once.
  if (!known || position <= was + std::max(length, duration)) return;
  const std::int64_t stamp = due + raw_minus_monotonic;
  std::fprintf(stderr,
               "[W][%lld.%06lld] graph_watch | (%s) cycle not completed: the clock moved from %lld "
               "to %lld%s\n",
               static_cast<long long>(stamp / 1000000000),
               static_cast<long long>(stamp % 1000000000 / 1000), driver.c_str(),
               static_cast<long long>(was), static_cast<long long>(position), left.c_str());
}

// A struct of reports, as many cycles as the profiler had queued.
void on_profile(void* data, const spa_pod* reports) {
  auto& w = *static_cast<Watch*>(data);
  const std::int64_t raw = nanoseconds(CLOCK_MONOTONIC_RAW);
  const std::int64_t raw_minus_monotonic = raw - nanoseconds(CLOCK_MONOTONIC);
  const void* body = SPA_POD_CONTENTS(spa_pod_struct, reports);
  const std::uint32_t size = SPA_POD_CONTENTS_SIZE(spa_pod_struct, reports);
  for (const auto* report = static_cast<const spa_pod*>(body);
       spa_pod_is_inside(body, size, report);
       report = static_cast<const spa_pod*>(spa_pod_next(report))) {
    if (spa_pod_is_object_type(report, SPA_TYPE_OBJECT_Profiler)) {
      check_cycle(w, report, raw_minus_monotonic);
    }
  }
  std::printf("received %lld.%06lld\n", static_cast<long long>(raw / 1000000000),
              static_cast<long long>(raw % 1000000000 / 1000));
  std::fflush(stdout);
}

// A table of PipeWire's callbacks of `version`, with the one it needs set.
template <typename Events, typename Callback>
Events callbacks(std::uint32_t version, Callback Events::*member, Callback callback) {
  Events events{};
  events.version = version;
  events.*member = callback;
  return events;
}

// PipeWire's C interfaces are macros with C casts in them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
pw_proxy* bind_profiler(pw_registry* registry, std::uint32_t id, const char* type) {
  return static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, PW_VERSION_PROFILER, 0));
}
pw_registry* registry_of(pw_core* core) {
  return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
}
void listen_to_registry(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                        void* data) {
  pw_registry_add_listener(registry, hook, events, data);
}
#pragma GCC diagnostic pop

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
               const spa_dict*) {
  auto& w = *static_cast<Watch*>(data);
  if (w.profiler != nullptr || !spa_streq(type, PW_TYPE_INTERFACE_Profiler)) return;
  static const auto events =
      callbacks(PW_VERSION_PROFILER_EVENTS, &pw_profiler_events::profile, on_profile);
  w.profiler = bind_profiler(w.registry, id, type);
  if (w.profiler == nullptr) {
    pw_main_loop_quit(w.loop);
    return;
  }
  pw_proxy_add_object_listener(w.profiler, &w.profiler_listener, &events, &w);
  std::printf("watching\n");
  std::fflush(stdout);
}

void on_quit(void* data, int) { pw_main_loop_quit(static_cast<Watch*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Watch w;
  w.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(w.loop);
  pw_loop_add_signal(loop, SIGINT, on_quit, &w);
  pw_loop_add_signal(loop, SIGTERM, on_quit, &w);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  if (context == nullptr ||
      pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr) == nullptr) {
    std::fprintf(stderr, "graph_watch: no profiler\n");
    return 1;
  }
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fprintf(stderr, "graph_watch: no graph\n");
    return 1;
  }
  static const auto registry_events =
      callbacks(PW_VERSION_REGISTRY_EVENTS, &pw_registry_events::global, on_global);
  w.registry = registry_of(core);
  listen_to_registry(w.registry, &w.registry_listener, &registry_events, &w);
  pw_main_loop_run(w.loop);

  if (w.profiler != nullptr) pw_proxy_destroy(w.profiler);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(w.registry));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(w.loop);
  pw_deinit();
  return 0;
}
