// donations: tips from donation services.
#include "plugins/api/handlers.hpp"
#include "plugins/api/table.hpp"

namespace tessoray::plugins::api {

namespace {

const Function kFunctions[] = {
    {"donations.on", "donations", native<on_event>, "(event, handler)", Donations},
    {"donations.off", "donations", native<off_event>, "(id)"},
};

}  // namespace

extern const Table donations_table{"donations", kFunctions};

}  // namespace tessoray::plugins::api
