// The overlay hub: the published overlay states, the shared live data, and the broadcast
// through which every change reaches the connected overlay pages.
#pragma once
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/appdata.hpp"
#include "util/async/broadcast.hpp"

namespace tessoray::overlay {

inline constexpr std::size_t kMaxOverlays = 64;
inline constexpr std::size_t kHubCapacity = 256;

// Each page's socket takes its own copy of every message: what goes to many pages (the live
// data, an effect) is written as its frame once and shared, so a broadcast to 48 pages is
// neither 48 serialisations nor 48 copies of the token list.
struct SharedFrame {
  std::vector<std::string> tokens;  // sorted; for an effect, the pages it goes to
  std::string frame;                // the whole text frame as the pages read it
  bool for_token(const std::string& token) const;
};
struct HubState { std::string token, state; };
struct HubLive { std::shared_ptr<const SharedFrame> live; };
struct HubGone { std::string token; };
struct HubFx { std::shared_ptr<const SharedFrame> fx; };
using HubMessage = std::variant<HubState, HubLive, HubGone, HubFx>;
using HubChannel = util::Broadcast<HubMessage>;

class OverlayHub {
 public:
  OverlayHub() : tx_(HubChannel::create(kHubCapacity)) {}

  bool is_published(const std::string& token) const;
  std::optional<std::string> state_of(const std::string& token) const;
  std::optional<std::string> live_data() const;
  std::unique_ptr<HubChannel::Receiver> subscribe() { return tx_->subscribe(); }

  Status publish(const std::string& token, std::string state);
  void unpublish(const std::string& token);
  void clear_all();
  void set_live(std::string live);
  std::size_t send_fx(std::vector<std::string> tokens, std::string fx);
  void broadcast(HubMessage m) {
    (void)tx_->send(std::move(m));
    if (auto f = after_send_.load()) f();
  }
  // Run on the sending thread after each message has been handed to every receiver (the
  // server spreads the pages' writes that their wakers put off over other threads).
  void set_after_send(void (*f)()) { after_send_.store(f); }
  std::size_t subscribers() const { return tx_->receiver_count(); }

 private:
  std::shared_ptr<HubChannel> tx_;
  std::atomic<void (*)()> after_send_{nullptr};
  mutable std::mutex overlays_mu_;
  std::map<std::string, std::string> overlays_;
  mutable std::mutex live_mu_;
  std::optional<std::string> live_;
};

}  // namespace tessoray::overlay
