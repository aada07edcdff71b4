// events: the channel's events (new subscribers).
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"events.on", "stream.read", native<on_event>, "(event, handler)", Events},
    {"events.off", "stream.read", native<off_event>, "(id)"},
};

}  // namespace

extern const Table events_table{"events", kFunctions};

}  // namespace tessoray::plugins::api
