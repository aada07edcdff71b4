// history: streams saved when they end.
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"history.on", "history", native<on_event>, "(event, handler)", History},
    {"history.off", "history", native<off_event>, "(id)"},
};

}  // namespace

extern const Table history_table{"history", kFunctions};

}  // namespace tessoray::plugins::api
