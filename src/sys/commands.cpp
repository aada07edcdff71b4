// The app's statistics and the machine's profile, as the pages ask for them.
#include <unistd.h>

#include <boost/json.hpp>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "core/state.hpp"
#include "live/mod.hpp"
#include "plugins/runtime/console.hpp"
#include "plugins/manager/manager.hpp"
#include "sys/hardware.hpp"
#include "sys/stats.hpp"
#include "util/log.hpp"

namespace tessoray::stats {
namespace {
namespace asio = boost::asio;
using Task = asio::awaitable<Result<CommandOutput>>;

// Sorted by id, so the order stays the same from one sample to the next. Without a plugin manager
// the list is empty.
std::vector<PluginStat> plugin_stats(AppState& st) {
  std::vector<PluginStat> out;
  if (!st.plugins) return out;
  auto list = st.plugins->list_plugins();
  std::sort(list.plugins.begin(), list.plugins.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& p : list.plugins) {
    PluginStat s;
    s.id = p.id;
    s.name = p.name;
    s.running = st.plugins->running(p.id);
    // The running check and this lookup are separate calls, so a plugin can stop between them;
    // memoryBytes then keeps its default.
    if (s.running)
      if (auto shared = st.plugins->find_running_shared(p.id)) s.memoryBytes = shared->stats_snapshot().memory;
    out.push_back(std::move(s));
  }
  return out;
}

// Gives the live streams, leaving out the simulator's, and the live client's request count; both
// are zero when the live part is absent.
std::pair<std::uint64_t, std::uint64_t> stream_counts(AppState& st) {
  if (!st.live) return {0, 0};
  std::uint64_t streams = 0;
  for (const auto& s : live::snapshot_states(*st.live))
    if (s.videoId.value_or("") != live::kSimulatorId) ++streams;
  return {streams, st.live->client.requests()};
}

Task app_stats(CommandContext& c) {
  CO_TRY_ASSIGN(st, c.state());
  auto& app = c.app();
  // Sampling reads many files, so it is handed to run_blocking instead of being done in the
  // coroutine. The app is captured by reference and must outlive the work.
  auto work = [&app, st]() -> Result<CommandOutput> {
    auto plugins = plugin_stats(*st);
    auto [streams, youtube] = stream_counts(*st);
    auto sample = st->stats->sample(app.clock, static_cast<std::uint32_t>(::getpid()), std::move(plugins), streams, youtube);
    if (!sample) {
      // The detail goes to the log, while the page gets a fixed message.
      util::log("stats", "the sample failed: " + sample.error());
      return std::unexpected(AppError::message(kStatsFailed));
    }
    return CommandOutput::record(sample->to_json());
  };
  co_return co_await app.runtime.run_blocking(std::move(work));
}

Task system_profile(CommandContext& c) {
  CO_TRY_ASSIGN(st, c.state());
  // The same pattern as app_stats: the collecting blocks, so it goes through run_blocking.
  auto work = [st]() -> Result<CommandOutput> {
    auto p = hardware::collect_specs(st->stats->facts(), std::chrono::milliseconds(200));
    if (!p) {
      util::log("stats", "the system profile failed: " + p.error());
      return std::unexpected(AppError::message(hardware::kProfileFailed));
    }
    return CommandOutput::record(p->to_json());
  };
  co_return co_await c.app().runtime.run_blocking(std::move(work));
}

void register_stats(CommandTable& t) {
  t.add_task("app_stats", app_stats, true);
  t.add_task("system_profile", system_profile, true);
}

}  // namespace

TESSORAY_COMMAND_AREA("stats", register_stats);
// The counters are created first because the sampler is given the same object: traffic counted
// through the state is what the sampler sees.
TESSORAY_STATE_BUILDER([](App& app, AppState& s) {
  s.traffic = std::make_shared<TrafficCounters>();
  s.stats = std::make_shared<StatsSampler>(sys::Facts("/"), app.clock.now(), s.traffic);
});

}  // namespace tessoray::stats
