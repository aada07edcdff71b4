// The fine control of OBS that plugins holding "obs" get beside the basic powers: volumes,
// text and media sources, filters, the position and size of sources, screenshots, the replay
// buffer, and the audio levels with talk detection. The records are in obs.cpp, with the
// table's other functions; the bodies are here.
#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "plugins/api/args.hpp"

namespace tessoray::plugins {
struct PluginContext;
}

namespace tessoray::plugins::hostapi {

inline constexpr std::size_t kObsWaitingLimit = 24;
inline constexpr const char* kTooManyObs = "too many requests are waiting for OBS";

// Turns OBS's answer data into what the plugin's callback gets.
using ObsConverter = boost::json::value (*)(const boost::json::value& answer);
boost::json::value convert_done(const boost::json::value& answer);
boost::json::value convert_volume(const boost::json::value& answer);
boost::json::value convert_transform(const boost::json::value& answer);
boost::json::value convert_filters(const boost::json::value& answer);
boost::json::value convert_image(const boost::json::value& answer);

// Raises "give the name of <what> in OBS" for a name that is empty, only white space or
// longer than 200 bytes.
void check_obs_name(lua_State* L, std::string_view name, std::string_view what);

// Hands the request to the platform's obs_request and returns its id; with 24 answers of the
// callback-answer kind waiting, raises kTooManyObs and sends nothing.
std::uint64_t queue_obs_request(lua_State* L, PluginContext& ctx, const std::string& type, boost::json::value data,
                                std::optional<api::LuaFunction> callback, ObsConverter converter);

int obs_levels(lua_State* L);
int obs_talking(lua_State* L);
int obs_save_replay(lua_State* L);
int obs_screenshot(lua_State* L);
int obs_filters(lua_State* L);
int obs_filter(lua_State* L);
int obs_transform(lua_State* L);
int obs_get_transform(lua_State* L);
int obs_media(lua_State* L);
int obs_set_text(lua_State* L);
int obs_get_volume(lua_State* L);
int obs_set_volume(lua_State* L);

}  // namespace tessoray::plugins::hostapi
