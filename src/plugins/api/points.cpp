// points: the viewers' points.
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"points.on", "points", native<on_event>, "(event, handler)", Points},
    {"points.off", "points", native<off_event>, "(id)"},
};

}  // namespace

extern const Table points_table{"points", kFunctions};

}  // namespace tessoray::plugins::api
