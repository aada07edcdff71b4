// Links on the app's URL scheme, from the first start or from a later one, and the
// single-instance hand-over that brings a second start's arguments to this process.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray {
struct App;
}

namespace tessoray::lib {

inline constexpr const char* kDeepLinkScheme = "tessoray";
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// What handles a link (the account area subscribes its handler from its setup step). Every
// subscriber is awaited, in subscription order, by the link's own task.
using DeepLinkHandler = std::function<boost::asio::awaitable<void>(App&, boost::urls::url)>;
void subscribe_deep_links(App& app, DeepLinkHandler handler);

// The deep-link service: the links the process holds now, and the rule that turns a
// start's arguments (program path first) into a link: exactly one argument that parses as
// a URL on the app's scheme.
std::optional<boost::urls::url> link_from_args(const std::vector<std::string>& args);
// The first start's arguments: the link they carry (if any) becomes the current link.
void set_start_args(App& app, const std::vector<std::string>& args);
std::vector<std::string> current_links(App& app);
// Used by the setup step: from now on a second start's link also reaches the app's
// listener (lib::on_deep_link_event).
void listen_for_deep_links(App& app);
// Given a second start's arguments: a valid link becomes the only current link and
// "deep-link://new-url" is emitted with a one-element array.
void deep_link_service_handle(App& app, const std::vector<std::string>& args);

// A second start's arguments, as the single-instance hand-over delivers them: ignored
// until the setup step has subscribed the listener, then handed to on_second_instance.
void on_second_start(App& app, const std::vector<std::string>& args);

// The single-instance callback: hands the arguments to the deep-link service, then
// un-minimizes, shows and focuses the main window. The working directory is not used.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The links of a "deep-link://new-url" payload: a JSON array of URL texts (white space
// around it allowed); none for anything else, so that no link of a bad payload is handled.
std::optional<std::vector<boost::urls::url>> parse_deep_link_payload(std::string_view payload);
// The listener of "deep-link://new-url": one task per link in array order; a payload that
// does not parse is dropped silently.
void on_deep_link_event(App& app, std::string_view payload);
// One link's task body: awaits the subscribed handlers.
boost::asio::awaitable<void> deep_link_task(App& app, boost::urls::url link);
// The links the process was started with: one task each.
void handle_startup_links(App& app);

}  // namespace tessoray::lib
