// The plugin side of the followed streams: the chat-middleware pass before a batch is
// published, the chat delivery to chat handlers, and the stream events made from each
// change of a stream's state.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "live/mod.hpp"
#include "util/clock.hpp"

namespace tessoray::plugins::manager {
class PluginManager;
}

namespace tessoray::plugins {
struct PluginShared;

inline constexpr auto kMiddlewareBudget = std::chrono::milliseconds(1500);
inline constexpr const char* kMiddlewareLate =
    "its chat middleware didn't answer in time, so this batch went through without it";

class PluginLiveHook final : public live::LiveHook {
 public:
  PluginLiveHook(std::weak_ptr<manager::PluginManager> manager, util::Clock& clock)
      : manager_(std::move(manager)), clock_(clock) {}
  boost::asio::awaitable<std::vector<live::ChatMessage>> middleware(std::string video_id,
                                                                    std::vector<live::ChatMessage> messages,
                                                                    bool backlog) override;
  // Files each batch in the viewers' and points' books before plugins get it.
  void set_books(std::function<void(const live::ChatBatch&)> books) { books_ = std::move(books); }
  void chat(const live::ChatBatch& b) override;
  void state(const live::LiveState& s) override;
  // How many middleware answers the pass is waiting for now (tools and tests on a virtual
  // clock let the plugins answer before they move time on).
  std::size_t waiting() const { return waiting_->load(); }

 private:
  // Shared with the passes, which plugin threads may still hold.
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Runs that still hold a middleware request they were asked earlier and have not
  // answered: they are passed over at once until they answer it, so one stuck plugin
  // delays one batch, not every batch of every stream.
  std::mutex late_mu_;
  std::map<const PluginShared*, std::pair<std::weak_ptr<PluginShared>, std::shared_ptr<std::atomic<bool>>>> late_;
  std::shared_ptr<std::atomic<bool>> pending_flag(const std::shared_ptr<PluginShared>& run);
  std::weak_ptr<manager::PluginManager> manager_;
  util::Clock& clock_;
  std::function<void(const live::ChatBatch&)> books_;
  std::mutex phases_mu_;
  std::map<std::string, live::LivePhase> phases_;
};

}  // namespace tessoray::plugins
