// The two books join the shared state when it is made, before any plugin starts, and write
// what they still owe before the process ends.
#include <boost/json/object.hpp>
#include <glib.h>

#include "core/appdata.hpp"
#include "core/lib.hpp"
#include "core/setup.hpp"
#include "core/state.hpp"
#include "points/books.hpp"

namespace tessoray::points {
namespace {

void build(App& app, AppState& st) {
  auto dir = app_data_dir(app);
  auto ppath = dir / "points.json";
  auto vpath = dir / "viewers.json";
  st.points = std::make_shared<PointsStore>(read_points_file(ppath), ppath, &app.runtime, &app.clock);
  // The Points page reads its list again on this word, however the wallets changed (chat,
  // plugins, the page itself).
  st.points->notice.set_tell([a = &app] { emit_event(*a, kWalletsEvent, boost::json::object{}); });
  st.viewers = std::make_shared<ViewerStore>(read_viewers_file(vpath), vpath, &app.runtime, &app.clock);
}

void flush(App& app) {
  if (!app.state) return;
  if (app.state->points) app.state->points->saver.flush();
  if (app.state->viewers) app.state->viewers->saver.flush();
}

TESSORAY_STATE_BUILDER(build);
TESSORAY_EXIT_STEP(flush);

}  // namespace
}  // namespace tessoray::points
