// The light and Home Assistant operations of plugins' device requests, carried out on the
// device manager with the arguments the plugin's function already checked (checked here
// again where a wrong value could reach a device).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace tessoray {
struct App;
}

namespace tessoray::devices {

bool is_light_or_ha_op(std::string_view op);
boost::asio::awaitable<std::expected<boost::json::value, std::string>> light_or_ha_request(App& app, std::string op,
                                                                                          boost::json::value args);

// "domain.service": the domain and the service, or the sentence a plugin is given.
std::expected<std::pair<std::string, std::string>, std::string> split_service(std::string_view text);
// A domain "." and a name of at most 64 letters a-z, digits and "_" each (the name may be
// empty; the domain may not).
bool is_entity_id(std::string_view text);

}  // namespace tessoray::devices
