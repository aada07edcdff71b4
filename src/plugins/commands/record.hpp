// The JSON form of a plugin as the pages see it, written straight into a text buffer with its
// members in their fixed order, and the blocking-work rule the plugin commands share.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/commands.hpp"
#include "core/lib.hpp"
#include "plugins/manager/manager.hpp"

namespace tessoray::plugins::commands {

inline constexpr const char* kCancelled = "That took too long and was cancelled.";

// A number as the shortest text that reads back as the same double, a whole value keeping
// ".0" (12.0); infinities and NaN are written null.
void write_number(std::string& out, double d);
// A text as a JSON string; bytes that aren't UTF-8 become U+FFFD, so the answer stays JSON.
void write_text(std::string& out, std::string_view s);

// The member "source" (the record or null), the record's last member.
void source_json(std::string& out, const std::optional<manager::InstalledFrom>& source);
void plugin_info_json(const manager::PluginInfo& info, std::string& out);
// {"plugins":[…],"broken":[…],"dir":…,"sdkVersion":1}
std::string plugin_listing_json(const manager::PluginList& list);
// The record as a command's answer.
CommandOutput plugin_info_answer(manager::PluginInfo info);

// Runs `job` on the blocking pool and gives its result; a job that ends without one (it
// threw, or the pool was stopped) gives kCancelled. `job` returns std::expected<T, std::string>.
template <class F>
auto blocking(App& app, F job) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    auto op = app.runtime.run_blocking(std::move(job));
    co_return co_await std::move(op);
  } catch (...) {
    co_return R(std::unexpect, std::string(kCancelled));
  }
}

// Commands that change plugins or run code in them answer only the windows that may ask:
// the main window, and for the studio's own commands the studio.
Result<void> only_from(CommandContext& c, std::initializer_list<std::string_view> windows);

}  // namespace tessoray::plugins::commands
