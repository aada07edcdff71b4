// The app's own network traffic: the OBS link's text messages, and the HTTP exchanges of the
// callers that count (YouTube, the cloud relay, the sound catalogue, plugins, device
// requests). Each app has its own counters, made with its state (`AppState::traffic`); the
// statistics report them; nothing resets them.
#pragma once
#include <atomic>
#include <cstdint>

namespace tessoray {
struct App;
}

namespace tessoray::stats {

struct TrafficCounters {
  std::atomic<std::uint64_t> obsSentBytes{0};
  std::atomic<std::uint64_t> obsReceivedBytes{0};
  std::atomic<std::uint64_t> sentBytes{0};
  std::atomic<std::uint64_t> receivedBytes{0};
  std::atomic<std::uint64_t> requests{0};

  // One HTTP exchange whose answer was read in full: a request, and 500 bytes of headers
  // each way on top of the two bodies.
  void count_http(std::uint64_t request_body_length, std::uint64_t answer_length);
};

// The app's counters; none for an app whose state isn't made yet.
TrafficCounters* traffic_of(App& app);

// An exchange counted in the app's counters (nothing without them).
void count_http(App& app, std::uint64_t request_body_length, std::uint64_t answer_length);

}  // namespace tessoray::stats
