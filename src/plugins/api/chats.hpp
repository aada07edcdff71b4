// The chat's work on a plugin's thread: delivery to chat handlers and the middleware pass.
// Each reaches the thread as a task message; the chats table's functions are in chats.cpp.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live/records.hpp"
#include "plugins/runtime/engine.hpp"

namespace tessoray::plugins {

struct MiddlewareVerdict {
  enum class Kind { Keep, Drop, Changed } kind = Kind::Keep;
  std::optional<std::string> reason;  // Drop
  std::string text;                   // Changed
};

// Chat lines handed to plugin threads. They are never changed once sent, so every receiving
// thread reads the same lines instead of a copy of its own.
using ChatLines = std::shared_ptr<const std::vector<live::ChatMessage>>;

namespace chat {

// The followed streams' titles by id, read once for a batch that goes to every plugin.
using StreamTitles = std::shared_ptr<const std::map<std::string, std::string>>;

// The lines for the plugin's "chat" and "chat.<kind>" handlers (only backlog handlers for
// the backlog), with the streams' titles when the sender read them, else read on delivery.
msg::Task deliver_lines(ChatLines lines, bool backlog, StreamTitles titles = nullptr);
// "chat.removed" for its handlers.
msg::Task deliver_removed(std::string stream, std::vector<std::string> ids, std::vector<std::string> authors);
// Runs the plugin's middleware functions over the lines, one verdict per line. `reply` is
// called once the pass is done; a task that is dropped or discarded never calls it.
msg::Task middleware_pass(ChatLines lines, bool backlog, std::function<void(std::vector<MiddlewareVerdict>)> reply);

}  // namespace chat
}  // namespace tessoray::plugins
