// goals: goals shown on the overlay.
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"goals.on", "overlay", native<on_event>, "(event, handler)", Goals},
    {"goals.off", "overlay", native<off_event>, "(id)"},
};

}  // namespace

extern const Table goals_table{"goals", kFunctions};

}  // namespace tessoray::plugins::api
