// Requests to OBS over the identified connection, and the two changes the program asks of
// OBS itself: the program scene and an input's mute.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/lib.hpp"
#include "obs/link.hpp"
#include "obs/protocol.hpp"

namespace tessoray::obs {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// ---- the request path of one identified connection -------------------------------------

awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                      util::Clock::Duration deadline) {
  std::optional<json::value> none;
  co_return co_await round_trip(std::move(c), type, std::move(none), deadline);
}

awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                      std::optional<json::value> data, util::Clock::Duration deadline) {
  auto link = c->link();
  if (!link) co_return std::unexpected(std::string("OBS isn't connected."));
  std::string id = c->next_request_id();
  std::string frame = protocol::request_frame(id, type, data);
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex);
  Queued q{id, std::move(frame), slot};
  if (!link->push(std::move(q)))
    co_return std::unexpected(std::string("OBS isn't connected."));
  slot->expire_after(c->app().clock, deadline, ex);
  auto [end, value] = co_await slot->wait();
  switch (end) {
    case Slot::End::Value:
      co_return std::move(*value);
    case Slot::End::Expired:
      // Nobody waits any more: the entry goes, and a late answer is dropped.
      link->forget(id);
      co_return std::unexpected(std::string("OBS didn't answer in time."));
    case Slot::End::Closed:
      break;
  }
  co_return std::unexpected(std::string("OBS disconnected."));
}

// ---- scene and mute ----------------------------------------------------------------

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}
}  // namespace

awaitable<RoundTripResult> set_program_scene(std::shared_ptr<ObsClient> c, std::string name) {
  auto snap = snapshot_state(*c);
  auto wanted = trim(name);
  std::optional<std::string> found;
  for (const auto& s : snap.scenes)
    if (ascii_iequal(trim(s), wanted)) {
      found = s;
      break;
    }
  if (!found) co_return std::unexpected("OBS has no scene named \"" + name + "\".");
  json::object d;
  d["sceneName"] = *found;
  std::optional<json::value> data(std::move(d));
  auto r = co_await round_trip(c, "SetCurrentProgramScene", std::move(data), 6s);
  if (!r) co_return r;
  {
    auto g = c->lock_state();
    g.state.currentScene = *found;
    ++g.versions.current;
  }
  publish_state(*c);
  co_return json::value(nullptr);
}

awaitable<RoundTripResult> set_input_mute(std::shared_ptr<ObsClient> c, std::string input, bool muted) {
  auto snap = snapshot_state(*c);
  if (std::none_of(snap.audio.begin(), snap.audio.end(), [&](auto& a) { return a.name == input; }))
    co_return std::unexpected("OBS has no audio input named \"" + input + "\".");
  json::object d;
  d["inputName"] = input;
  d["inputMuted"] = muted;
  std::optional<json::value> data(std::move(d));
  auto r = co_await round_trip(c, "SetInputMute", std::move(data), 6s);
  if (!r) co_return r;
  {
    auto g = c->lock_state();
    for (auto& a : g.state.audio)
      if (a.name == input) {
        a.muted = muted;
        break;
      }
    ++g.versions.audio;
  }
  publish_state(*c);
  co_return json::value(nullptr);
}

}  // namespace tessoray::obs
