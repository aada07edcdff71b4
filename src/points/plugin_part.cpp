// The books as plugins reach them: shared handles to the one points store and the one
// registry of the app.
#include "core/lib.hpp"
#include "core/state.hpp"
#include "plugins/manager/platform_parts.hpp"
#include "points/books.hpp"

namespace tessoray::points {
namespace {

void fill(App& app, plugins::PlatformParts& parts) {
  App* a = &app;
  parts.points_store = [a]() -> std::shared_ptr<PointsStore> {
    auto* st = app_state_lookup(*a);
    return st ? st->points : nullptr;
  };
  parts.viewers_store = [a]() -> std::shared_ptr<ViewerStore> {
    auto* st = app_state_lookup(*a);
    return st ? st->viewers : nullptr;
  };
}

}  // namespace

TESSORAY_PLATFORM_PART("points", fill);

}  // namespace tessoray::points
