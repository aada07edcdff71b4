// obs: the OBS link's events.
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"obs.on", "obs", native<on_event>, "(event, handler)", Obs},
    {"obs.off", "obs", native<off_event>, "(id)"},
};

}  // namespace

extern const Table obs_table{"obs", kFunctions};

}  // namespace tessoray::plugins::api
