// The overlay server: the record every connection reads, the start, and the fixed budgets.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>

#include "overlay/hub.hpp"
#include "overlay/request.hpp"
#include "overlay/services.hpp"
#include "util/head_waits.hpp"

namespace tessoray::util {
class Clock;
}
namespace tessoray::overlay {

// Plain requests and upgraded sockets draw on separate budgets, so a scene full of
// overlay sockets never locks out the pages, pictures and sounds those overlays load. A
// connection whose head has not arrived holds neither: it waits among the waiting heads, a
// larger budget whose oldest connection makes room for a new one.
inline constexpr std::size_t kRequestPermits = 48;
inline constexpr std::size_t kSocketPermits = kMaxOverlays + 8;
inline constexpr std::size_t kHeadWaits = 256;
// From the connection to the end of its head. A page's browser sends the head as soon as the
// connection is made; only a connection that is not a page waits this long.
inline constexpr auto kHeadTimeout = std::chrono::seconds(2);
// The answer when every request permit is taken.
inline constexpr const char* kBusyText = "Too many requests: try again.";

struct Permits {
  explicit Permits(std::size_t n) : free(n) {}
  std::atomic<std::size_t> free;
  bool try_take() {
    auto n = free.load();
    while (n > 0)
      if (free.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  void give() { free.fetch_add(1); }
};

// One permit, returned when the last holder lets go.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Permits> p) : p_(std::move(p)) {}
  Permit(Permit&& o) noexcept : p_(std::move(o.p_)) {}
  Permit& operator=(Permit&& o) noexcept {
    release();
    p_ = std::move(o.p_);
    return *this;
  }
  ~Permit() { release(); }
  void release() {
    if (p_) p_->give();
    p_.reset();
  }
  bool held() const { return p_ != nullptr; }

 private:
  std::shared_ptr<Permits> p_;
};

// The whole answer of one page asset, head and body, written once and shared by every
// request for it: the embedded pages are decompressed once per asset, not once per request.
struct CachedAnswer {
  std::string bytes;
  std::size_t head_size = 0;
};

// Answers of page assets by decoded path. Bounded: past the budget an asset is served
// without being kept. Page assets never change while the program runs.
class AnswerCache {
 public:
  static constexpr std::size_t kBudget = 8 << 20;
  std::shared_ptr<const CachedAnswer> find(std::string_view path) const;
  void keep(std::string path, std::shared_ptr<const CachedAnswer> a);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CachedAnswer>, std::less<>> entries_;
  std::size_t bytes_ = 0;
};

struct ServerContext {
  std::filesystem::path media_dir;
  std::filesystem::path sounds_dir;
  std::optional<std::filesystem::path> plugins_dir;
  std::shared_ptr<OverlayHub> hub;
  PageLookup page_lookup;
  std::shared_ptr<devices::DeckHub> deck;
  std::uint16_t port = 0;
  // Time-outs and the press log run on the app's clock, so tests drive them.
  util::Clock* clock = nullptr;
  std::shared_ptr<Permits> request_permits = std::make_shared<Permits>(kRequestPermits);
  std::shared_ptr<Permits> socket_permits = std::make_shared<Permits>(kSocketPermits);
  std::shared_ptr<util::HeadWaits> head_waits = util::HeadWaits::create(kHeadWaits);
  AnswerCache answers;
};

// The once-only start cell of AppState.
struct ServerCell {
  std::mutex mu;
  std::optional<std::uint16_t> port;
  std::shared_ptr<ServerContext> context;
  // The pages a server started afterwards serves in place of the embedded ones (tests and
  // benches); none: the embedded table.
  PageLookup page_lookup;
};

// The lenient read of overlay-server.json: the saved port or none.
std::optional<std::uint16_t> read_server_config(const std::filesystem::path& path);
void save_server_config(const std::filesystem::path& path, std::uint16_t port);
std::string server_config_text(std::uint16_t port);

namespace server {
// The answers of the file routes (the socket routes need the connection).
ServerResponse serve_page(const ServerContext& ctx, std::string_view path, std::string_view query);
ServerResponse serve_media(const ServerContext& ctx, std::string_view rest);
ServerResponse serve_audio(const ServerContext& ctx, std::string_view rest, const std::optional<std::string>& range);
ServerResponse serve_plugin_asset(const ServerContext& ctx, std::string_view rest);
}  // namespace server

}  // namespace tessoray::overlay
