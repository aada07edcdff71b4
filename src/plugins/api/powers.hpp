// What the on-stream powers share: answers that come back to the plugin's queue, and the
// numbers their option tables carry.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "plugins/runtime/context.hpp"
#include "plugins/runtime/platform.hpp"

namespace tessoray::plugins::api {

// A reply that puts the answer to request `id` on the plugin's queue as a callback message;
// an answer for a plugin that has stopped is dropped at its closed queue.
ObsReply answer_to(PluginContext& ctx, std::uint64_t id);

// How many entries of `kind` wait in the plugin's pending callbacks.
std::size_t waiting(const PluginContext& ctx, CallbackKind kind);

// Puts the entry under a new id (the callback at `callback_index`, or none when 0) and
// returns the id.
std::uint64_t add_pending(PluginContext& ctx, CallbackKind kind, int callback_index);

// A number brought into [lo, hi] as a JSON float; NaN becomes null.
boost::json::value clamped(double v, double lo, double hi);
// The option's number brought into [lo, hi], or `fallback` when it is absent.
boost::json::value clamped_or(std::optional<double> v, double lo, double hi, boost::json::value fallback);

}  // namespace tessoray::plugins::api
