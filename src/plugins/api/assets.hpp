// The toolkit's functions that live in other tables: storage.save_file (storage) and
// log.metric (log). Their records sit in those tables' files.
#pragma once
#include "plugins/runtime/lua_util.hpp"

namespace tessoray::plugins::api {

int l_storage_save_file(lua_State* L);
int l_log_metric(lua_State* L);

}  // namespace tessoray::plugins::api
