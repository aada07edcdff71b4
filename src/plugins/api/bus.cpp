// bus: messages between plugins.
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"bus.on", "bus", native<on_event>, "(name, handler)", Bus},
    {"bus.off", "bus", native<off_event>, "(id)"},
};

}  // namespace

extern const Table bus_table{"bus", kFunctions};

}  // namespace tessoray::plugins::api
