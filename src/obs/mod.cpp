#include "obs/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>

#include "core/lib.hpp"
#include "core/state.hpp"
#include "sys/traffic.hpp"
#include "obs/protocol.hpp"
#include "util/async/oneshot.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/websocket.hpp"

namespace tessoray::obs {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// ---- state -------------------------------------------------------------------------

const char* status_name(ObsStatus s) {
  switch (s) {
    case ObsStatus::Disconnected:
      return "disconnected";
    case ObsStatus::Connecting:
      return "connecting";
    case ObsStatus::Connected:
      return "connected";
    case ObsStatus::Error:
      return "error";
  }
  return "disconnected";
}

void ObsState::clear_live() {
  obsVersion.reset();
  websocketVersion.reset();
  scenes.clear();
  currentScene.reset();
  streaming = false;
  streamReconnecting = false;
  streamTimecode.reset();
  recording = false;
  recordPaused = false;
  recordTimecode.reset();
  audio.clear();
  stats.reset();
  streamKbps.reset();
  streamCongestion.reset();
}

namespace {
json::value opt_text(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }
json::value opt_num(std::optional<double> d) {
  return d && std::isfinite(*d) ? json::value(*d) : json::value(nullptr);
}
json::value num(double d) { return std::isfinite(d) ? json::value(d) : json::value(nullptr); }
}  // namespace

json::value state_json(const ObsState& s) {
  json::object o;
  o["status"] = status_name(s.status);
  o["host"] = s.host;
  o["port"] = s.port;
  o["error"] = opt_text(s.error);
  o["obsVersion"] = opt_text(s.obsVersion);
  o["websocketVersion"] = opt_text(s.websocketVersion);
  json::array scenes;
  for (const auto& n : s.scenes) scenes.emplace_back(n);
  o["scenes"] = std::move(scenes);
  o["currentScene"] = opt_text(s.currentScene);
  o["streaming"] = s.streaming;
  o["streamReconnecting"] = s.streamReconnecting;
  o["streamTimecode"] = opt_text(s.streamTimecode);
  o["recording"] = s.recording;
  o["recordPaused"] = s.recordPaused;
  o["recordTimecode"] = opt_text(s.recordTimecode);
  json::array audio;
  for (const auto& a : s.audio) {
    json::object e;
    e["name"] = a.name;
    e["label"] = a.label;
    e["kind"] = a.kind;
    e["muted"] = a.muted;
    audio.emplace_back(std::move(e));
  }
  o["audio"] = std::move(audio);
  if (s.stats) {
    json::object st;
    st["cpuPercent"] = num(s.stats->cpuPercent);
    st["memoryMb"] = num(s.stats->memoryMb);
    st["fps"] = num(s.stats->fps);
    st["renderMs"] = num(s.stats->renderMs);
    st["outputSkipped"] = s.stats->outputSkipped;
    st["outputTotal"] = s.stats->outputTotal;
    st["renderSkipped"] = s.stats->renderSkipped;
    st["renderTotal"] = s.stats->renderTotal;
    st["diskFreeMb"] = num(s.stats->diskFreeMb);
    o["stats"] = std::move(st);
  } else {
    o["stats"] = nullptr;
  }
  o["streamKbps"] = opt_num(s.streamKbps);
  o["streamCongestion"] = opt_num(s.streamCongestion);
  o["autoConnect"] = s.autoConnect;
  o["hasPassword"] = s.hasPassword;
  return o;
}

std::string state_json_text(const ObsState& s) {
  return util::write_json(state_json(s), util::Layout::Compact, util::KeyOrder::AsBuilt);
}

// ---- the request path of one identified connection -------------------------------------

using Slot = util::OneShot<RoundTripResult>;

struct Queued {
  std::string id;
  std::string frame;
  std::shared_ptr<Slot> slot;
};

struct Link {
  explicit Link(asio::any_io_executor ex) : wake(ex, 1) {}
  std::mutex mu;
  bool closed = false;
  std::deque<Queued> queue;
  // Waiting answers by request id; a request that gives up waiting takes its entry out.
  std::map<std::string, std::shared_ptr<Slot>> pending;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  bool push(Queued q) {
    std::lock_guard l(mu);
    if (closed) return false;
    queue.push_back(std::move(q));
    (void)wake.try_send(boost::system::error_code{});
    return true;
  }
  void forget(const std::string& id) {
    std::lock_guard l(mu);
    pending.erase(id);
    std::erase_if(queue, [&](const Queued& q) { return q.id == id; });
  }
  std::shared_ptr<Slot> take_pending(const std::string& id) {
    std::lock_guard l(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto s = it->second;
    pending.erase(it);
    return s;
  }
  // Ends the link: every waiting request learns that OBS went away.
  void close_all() {
    std::map<std::string, std::shared_ptr<Slot>> p;
    std::deque<Queued> q;
    {
      std::lock_guard l(mu);
      closed = true;
      p.swap(pending);
      q.swap(queue);
      (void)wake.try_send(boost::system::error_code{});
    }
    for (auto& [id, s] : p) s->send(std::unexpected(std::string("OBS disconnected.")));
    for (auto& e : q) e.slot->send(std::unexpected(std::string("OBS disconnected.")));
  }
};

struct SessionTask {
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<util::WebSocketClient> ws;
  void abort() {
    std::shared_ptr<util::WebSocketClient> w;
    {
      std::lock_guard l(mu);
      stopped = true;
      w = ws;
    }
    if (w) w->abort();
  }
  bool set_ws(std::shared_ptr<util::WebSocketClient> w) {
    std::lock_guard l(mu);
    ws = std::move(w);
    return !stopped;
  }
};

ObsClient::ObsClient(App& a, std::shared_ptr<ObsSink> s, std::shared_ptr<ObsStore> st, ObsSettings settings,
                     bool has_password)
    : app(a), sink(std::move(s)), store(std::move(st)) {
  state.host = settings.host;
  state.port = settings.port;
  state.autoConnect = settings.autoConnect;
  state.hasPassword = has_password;
}

// The last holder is gone, so no request can be waiting; the runtime may already be
// shutting down, so the link's channels are left alone.
ObsClient::~ObsClient() {
  if (task) task->abort();
}

ObsState snapshot_state(ObsClient& c) {
  std::lock_guard l(c.state_mu);
  return c.state;
}

std::size_t waiting_requests(ObsClient& c) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(c.link_mu);
    link = c.requests;
  }
  if (!link) return 0;
  std::lock_guard l(link->mu);
  return link->pending.size() + link->queue.size();
}

void publish_state(ObsClient& c) {
  auto s = snapshot_state(c);
  if (c.sink) c.sink->relay_state(s);
}

awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                      util::Clock::Duration deadline) {
  std::optional<json::value> none;
  co_return co_await round_trip(std::move(c), type, std::move(none), deadline);
}

awaitable<RoundTripResult> round_trip(std::shared_ptr<ObsClient> c, std::string_view type,
                                      std::optional<json::value> data, util::Clock::Duration deadline) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(c->link_mu);
    link = c->requests;
  }
  if (!link) co_return std::unexpected(std::string("OBS isn't connected."));
  std::string id = std::to_string(c->request_counter.fetch_add(1));
  std::string frame = protocol::request_frame(id, type, data);
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex);
  Queued q{id, std::move(frame), slot};
  if (!link->push(std::move(q)))
    co_return std::unexpected(std::string("OBS isn't connected."));
  slot->expire_after(c->app.clock, deadline, ex);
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

// ---- hosts -------------------------------------------------------------------------

std::string trim(std::string_view s) {
  // Unicode white space that can appear in a typed address: ASCII space and controls,
  // no-break space, the U+2000 block, line/paragraph separators, ideographic space.
  auto ws_len_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char b = static_cast<unsigned char>(t[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    static const char* multi[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                  "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto m : multi)
      if (t.starts_with(m)) return std::strlen(m);
    if (t.size() >= 3 && b == 0xe2 && static_cast<unsigned char>(t[1]) == 0x80 &&
        static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;
    return 0;
  };
  auto ws_len_back = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
      if (ws_len_front(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (auto n = ws_len_front(s)) s.remove_prefix(n);
  while (auto n = ws_len_back(s)) s.remove_suffix(n);
  return std::string(s);
}

bool valid_host(std::string_view host) {
  auto t = trim(host);
  if (t.empty() || t.size() > 253) return false;
  for (char ch : t) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '.' || ch == ':' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  return true;
}

// ---- events ------------------------------------------------------------------------

namespace {

const json::object& obj(const json::value& v) {
  static const json::object kEmpty;
  return v.is_object() ? v.get_object() : kEmpty;
}
std::optional<std::string> text_member(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}
bool flag(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_bool() && v->get_bool();
}
double number(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}
std::uint64_t unsigned_member(const json::object& o, std::string_view k) {
  double d = number(o, k);
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}
std::optional<std::string> timecode(const json::object& o) {
  auto t = text_member(o, "outputTimecode");
  if (!t) return std::nullopt;
  auto dot = t->find('.');
  if (dot != std::string::npos) t->resize(dot);
  return t;
}

void spawn_refresh(const std::shared_ptr<ObsClient>& c, RefreshKind k) {
  asio::co_spawn(c->app.runtime.executor(), refresh(c, k), asio::detached);
}

void apply_event(const std::shared_ptr<ObsClient>& c, const protocol::Event& e) {
  const auto& d = obj(e.data);
  const std::string& t = e.type;
  if (t == "InputVolumeMeters") {
    on_volume_meters(*c, e.data);
    return;
  }
  if (t == "SceneCreated" || t == "SceneRemoved" || t == "SceneNameChanged") {
    spawn_refresh(c, RefreshKind::Scenes);
    return;
  }
  if (t == "InputCreated" || t == "InputRemoved" || t == "InputNameChanged") {
    spawn_refresh(c, RefreshKind::Inputs);
    return;
  }
  if (t == "CurrentProfileChanged" || t == "CurrentSceneCollectionChanged") {
    spawn_refresh(c, RefreshKind::All);
    return;
  }
  {
    std::lock_guard l(c->state_mu);
    auto& s = c->state;
    if (t == "ExitStarted") {
      s.error = "OBS is closing.";
    } else if (t == "CurrentProgramSceneChanged") {
      s.currentScene = text_member(d, "sceneName");
      ++c->versions.current;
    } else if (t == "SceneListChanged") {
      s.scenes = scene_names(e.data);
      ++c->versions.scenes;
    } else if (t == "StreamStateChanged") {
      s.streaming = flag(d, "outputActive");
      if (!s.streaming) {
        s.streamTimecode.reset();
        s.streamReconnecting = false;
      }
      ++c->versions.stream;
    } else if (t == "RecordStateChanged") {
      s.recording = flag(d, "outputActive");
      auto* st = d.if_contains("outputState");
      s.recordPaused = st && st->is_string() && st->get_string() == "OBS_WEBSOCKET_OUTPUT_PAUSED";
      if (!s.recording) s.recordTimecode.reset();
      ++c->versions.record;
    } else if (t == "InputMuteStateChanged") {
      std::string name;
      if (auto* n = d.if_contains("inputName"); n && n->is_string()) name = std::string(n->get_string());
      auto it = std::find_if(s.audio.begin(), s.audio.end(), [&](auto& a) { return a.name == name; });
      if (it == s.audio.end()) return;
      it->muted = flag(d, "inputMuted");
      ++c->versions.audio;
    } else {
      return;
    }
  }
  publish_state(*c);
}

// ---- one connection attempt ----------------------------------------------------------

struct SessionArgs {
  std::string host;
  std::uint16_t port = 0;
  std::string auth_password;
  std::optional<std::string> password_to_store;
  std::shared_ptr<ObsClient> client;
  std::uint64_t generation = 0;
  std::shared_ptr<util::OneShot<std::string>> first_outcome;  // "" for success
  bool retry = false;
  std::shared_ptr<SessionTask> task;
};

using ReadResult = std::expected<util::WsMessage, util::WsClose>;

// One read raced with a time limit on the app's clock.
awaitable<std::optional<ReadResult>> read_within(std::shared_ptr<util::WebSocketClient> ws, util::Clock& clock,
                                                 util::Clock::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<util::OneShot<ReadResult>>(ex);
  asio::co_spawn(
      ex,
      [ws, slot]() -> awaitable<void> {
        auto r = co_await ws->read();
        slot->send(std::move(r));
      },
      asio::detached);
  slot->expire_after(clock, limit, ex);
  auto [end, v] = co_await slot->wait();
  if (end != util::OneShot<ReadResult>::End::Value) co_return std::nullopt;
  co_return std::move(v);
}

std::optional<std::uint16_t> close_code_of(const util::WsClose& c) {
  if (c.code == 1005 || c.code == 1006 || c.code <= 0 || c.code > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(c.code);
}

bool is_drop(const util::WsClose& c) { return c.code == 1006; }

std::string lost_text(const std::string& why) { return "Lost the connection to OBS (" + why + ")."; }

bool current(const SessionArgs& a) { return a.client->generation.load() == a.generation; }

// Everything one identified connection runs: reading, sending and the 2-second tick. The
// first of them to end records why; the others notice and stop.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : ended(std::make_shared<util::OneShot<std::optional<std::string>>>(ex)) {}
  std::shared_ptr<util::OneShot<std::optional<std::string>>> ended;  // none: end quietly
  void end(std::optional<std::string> why) { ended->send(std::move(why)); }
  bool over() { return ended->done(); }
};

awaitable<void> reader(SessionArgs a, std::shared_ptr<util::WebSocketClient> ws, std::shared_ptr<Link> link,
                       std::shared_ptr<Conn> conn) {
  auto& c = a.client;
  for (;;) {
    auto r = co_await ws->read();
    if (!current(a)) co_return conn->end(std::nullopt);
    if (!r) {
      const auto& cl = r.error();
      if (is_drop(cl)) {
        if (cl.end_of_stream || cl.reason.empty())
          co_return conn->end(std::string("OBS closed the connection."));
        co_return conn->end(lost_text(cl.reason));
      }
      co_return conn->end(protocol::close_text(close_code_of(cl)));
    }
    if (!r->text) continue;
    stats::traffic().obsReceivedBytes += r->data.size();
    auto m = protocol::read_message(r->data);
    if (auto* e = std::get_if<protocol::Event>(&m)) {
      apply_event(c, *e);
    } else if (auto* resp = std::get_if<protocol::Response>(&m)) {
      if (auto slot = link->take_pending(resp->id)) {
        if (resp->outcome.ok) slot->send(std::move(resp->outcome.data));
        else slot->send(std::unexpected(std::move(resp->outcome.failure)));
      }
    }
    if (!current(a)) co_return conn->end(std::nullopt);
  }
}

awaitable<void> writer(SessionArgs a, std::shared_ptr<util::WebSocketClient> ws, std::shared_ptr<Link> link,
                       std::shared_ptr<Conn> conn) {
  for (;;) {
    std::deque<Queued> batch;
    bool closed;
    {
      std::lock_guard l(link->mu);
      batch.swap(link->queue);
      closed = link->closed;
      for (auto& q : batch) link->pending[q.id] = q.slot;
    }
    if (closed) co_return;
    for (auto& q : batch) {
      stats::traffic().obsSentBytes += q.frame.size();
      util::WsMessage m{true, std::move(q.frame)};
      auto w = co_await ws->write(std::move(m));
      if (!w) co_return conn->end(lost_text(w.error()));
    }
    if (!current(a)) co_return conn->end(std::nullopt);
    if (!batch.empty()) continue;
    boost::system::error_code ec;
    co_await link->wake.async_receive(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> ticker(SessionArgs a, std::shared_ptr<util::WebSocketClient> ws, std::shared_ptr<Conn> conn) {
  auto& c = a.client;
  auto& clock = c->app.clock;
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    if (conn->over()) co_return;
    if (!current(a)) co_return conn->end(std::nullopt);
    // Due 2 s after this tick; a late tick is not made up for.
    next = clock.now() + 2s;
    bool wanted = (c->sink && c->sink->talking_wanted()) || now_ms(c->app) < c->meters_wanted_until.load();
    bool changed;
    {
      std::lock_guard l(c->meter_mu);
      changed = c->meters.subscribed != wanted;
      c->meters.subscribed = wanted;
      if (!wanted) c->meters.inputs.clear();
    }
    if (changed) {
      json::object d;
      d["eventSubscriptions"] = protocol::kBaseSubscriptions | (wanted ? protocol::kSubMeters : 0);
      json::object f;
      f["d"] = std::move(d);
      f["op"] = 3;
      auto text = util::write_json(f, util::Layout::Compact, util::KeyOrder::Sorted);
      stats::traffic().obsSentBytes += text.size();
      util::WsMessage m{true, std::move(text)};
      auto w = co_await ws->write(std::move(m));
      if (!w) co_return conn->end(lost_text(w.error()));
    }
    if (!c->refresh_running.exchange(true))
      asio::co_spawn(c->app.runtime.executor(), refresh_tick(c), asio::detached);
  }
}

struct AttemptEnd {
  bool quiet = false;
  std::string text;
};

awaitable<AttemptEnd> attempt(SessionArgs& a, bool& identified) {
  auto& c = a.client;
  auto& clock = c->app.clock;
  auto ex = co_await asio::this_coro::executor;
  std::string addr = (a.host.find(':') != std::string::npos && !a.host.starts_with("["))
                         ? "[" + a.host + "]:" + std::to_string(a.port)
                         : a.host + ":" + std::to_string(a.port);
  const std::string hp = a.host + ":" + std::to_string(a.port);
  const std::string not_obs =
      "Something answered at " + hp + ", but it doesn't look like OBS's WebSocket server.";
  util::WsConnectOptions o;
  o.url = "ws://" + addr;
  o.subprotocols = {"obswebsocket.json"};
  o.timeout = 5000ms;
  auto conn_r = co_await util::WebSocketClient::connect(ex, o);
  if (!current(a)) co_return AttemptEnd{true, {}};
  if (!conn_r) {
    const auto& err = conn_r.error();
    // Something answered, but not with an upgrade to OBS's subprotocol.
    if (err.kind == util::WsErrorKind::Handshake || err.kind == util::WsErrorKind::Subprotocol)
      co_return AttemptEnd{false, not_obs};
    std::string why = err.kind == util::WsErrorKind::Timeout ? std::string("no answer") : err.message;
    co_return AttemptEnd{false, "Couldn't reach OBS at " + hp +
                                    ". Check that OBS is running and that its WebSocket server is turned on "
                                    "(Tools → WebSocket Server Settings). (" +
                                    why + ")"};
  }
  std::shared_ptr<util::WebSocketClient> ws(std::move(*conn_r));
  if (!a.task->set_ws(ws)) {
    ws->abort();
    co_return AttemptEnd{true, {}};
  }
  struct Drop {
    std::shared_ptr<util::WebSocketClient> ws;
    ~Drop() { ws->abort(); }
  } drop{ws};
  if (ws->subprotocol() != "obswebsocket.json") co_return AttemptEnd{false, not_obs};

  // Hello.
  auto hello = co_await read_within(ws, clock, 5s);
  if (!current(a)) co_return AttemptEnd{true, {}};
  if (!hello) co_return AttemptEnd{false, not_obs};
  if (!*hello) {
    const auto& cl = hello->error();
    if (is_drop(cl)) co_return AttemptEnd{false, not_obs};
    co_return AttemptEnd{false, protocol::close_text(close_code_of(cl))};
  }
  if (!(*hello)->text) co_return AttemptEnd{false, not_obs};
  stats::traffic().obsReceivedBytes += (*hello)->data.size();
  auto hv = util::parse((*hello)->data);
  if (!hv || !hv->is_object()) co_return AttemptEnd{false, not_obs};
  {
    auto* op = hv->get_object().if_contains("op");
    if (!op || !((op->is_int64() && op->get_int64() == 0) || (op->is_uint64() && op->get_uint64() == 0)))
      co_return AttemptEnd{false, not_obs};
  }
  static const json::value kNull;
  const json::value* dv = hv->get_object().if_contains("d");
  const auto& hd = obj(dv ? *dv : kNull);
  std::string version = "?";
  if (auto* v = hd.if_contains("obsWebSocketVersion"); v && v->is_string()) version = std::string(v->get_string());
  std::optional<std::pair<std::string, std::string>> auth;
  if (auto* au = hd.if_contains("authentication"); au && au->is_object()) {
    auto* ch = au->get_object().if_contains("challenge");
    auto* salt = au->get_object().if_contains("salt");
    if (ch && ch->is_string() && salt && salt->is_string())
      auth = std::pair{std::string(salt->get_string()), std::string(ch->get_string())};
  }
  if (auth && a.auth_password.empty())
    co_return AttemptEnd{false,
                         "OBS asks for a password. Type the one set in OBS under Tools → WebSocket Server Settings."};

  // Identify.
  {
    json::object d;
    if (auth) d["authentication"] = protocol::auth_answer(a.auth_password, auth->first, auth->second);
    d["eventSubscriptions"] = protocol::kBaseSubscriptions;
    d["rpcVersion"] = 1;
    json::object f;
    f["d"] = std::move(d);
    f["op"] = 1;
    auto text = util::write_json(f, util::Layout::Compact, util::KeyOrder::Sorted);
    stats::traffic().obsSentBytes += text.size();
    util::WsMessage m{true, std::move(text)};
      auto w = co_await ws->write(std::move(m));
    if (!w) co_return AttemptEnd{false, lost_text(w.error())};
  }
  auto ident = co_await read_within(ws, clock, 5s);
  if (!current(a)) co_return AttemptEnd{true, {}};
  if (!ident) co_return AttemptEnd{false, "OBS didn't answer."};
  if (!*ident) {
    const auto& cl = ident->error();
    if (is_drop(cl)) co_return AttemptEnd{false, "OBS didn't answer."};
    co_return AttemptEnd{false, protocol::close_text(close_code_of(cl))};
  }
  if (!(*ident)->text) co_return AttemptEnd{false, "OBS didn't answer."};
  stats::traffic().obsReceivedBytes += (*ident)->data.size();
  if (!std::holds_alternative<protocol::Identified>(protocol::read_message((*ident)->data)))
    co_return AttemptEnd{false, "OBS didn't accept the connection."};

  // Identified.
  if (!current(a)) co_return AttemptEnd{true, {}};
  auto link = std::make_shared<Link>(ex);
  {
    std::lock_guard l(c->link_mu);
    c->requests = link;
  }
  identified = true;
  {
    auto s = c->store->read_obs_settings();
    s.host = a.host;
    s.port = a.port;
    s.autoConnect = true;
    if (auto w = c->store->write_obs_settings(s); !w)
      util::log("obs", "the connection's settings were not saved: " + w.error().text());
    if (a.password_to_store) c->store->save_password(a.password_to_store);
  }
  bool has_password = c->store->read_password().has_value();
  {
    std::lock_guard l(c->state_mu);
    c->state.status = ObsStatus::Connected;
    c->state.error.reset();
    c->state.websocketVersion = version;
    c->state.autoConnect = true;
    c->state.hasPassword = has_password;
  }
  // Every Identify asks without meters, so a meter subscription still wanted is asked
  // for again by the first tick of this connection.
  {
    std::lock_guard l(c->meter_mu);
    c->meters.subscribed = false;
  }
  publish_state(*c);
  {
    auto outcome = std::move(a.first_outcome);
    asio::co_spawn(
        ex,
        [c, outcome]() -> awaitable<void> {
          co_await refresh_all(c);
          if (outcome) outcome->send(std::string());
        },
        asio::detached);
  }

  auto conn = std::make_shared<Conn>(ex);
  asio::co_spawn(ex, reader(a, ws, link, conn), asio::detached);
  asio::co_spawn(ex, writer(a, ws, link, conn), asio::detached);
  asio::co_spawn(ex, ticker(a, ws, conn), asio::detached);
  auto [end, why] = co_await conn->ended->wait();
  {
    std::lock_guard l(c->link_mu);
    if (c->requests == link) c->requests.reset();
  }
  link->close_all();
  ws->abort();
  if (!why || !*why) co_return AttemptEnd{true, {}};
  co_return AttemptEnd{false, **why};
}

awaitable<void> session(SessionArgs a) {
  auto& c = a.client;
  struct CloseOutcome {
    SessionArgs& a;
    ~CloseOutcome() {
      if (a.first_outcome) a.first_outcome->close();
    }
  } close_outcome{a};
  util::Clock::Duration delay = 2s;
  bool identified_ever = false;
  for (;;) {
    bool identified = false;
    auto r = co_await attempt(a, identified);
    if (r.quiet || !current(a)) co_return;
    identified_ever = identified_ever || identified;
    bool reconnect = identified_ever || a.retry;
    std::string text = r.text.empty() ? "OBS closed the connection." : r.text;
    {
      std::lock_guard l(c->state_mu);
      c->state.clear_live();
      if (reconnect) {
        c->state.status = ObsStatus::Connecting;
        c->state.error = text + " Trying again…";
      } else {
        c->state.status = ObsStatus::Error;
        c->state.error = text;
      }
    }
    publish_state(*c);
    if (a.first_outcome) {
      a.first_outcome->send(text);
      a.first_outcome.reset();
    }
    if (!reconnect) co_return;
    delay = identified ? util::Clock::Duration(2s) : std::min<util::Clock::Duration>(delay * 2, 10s);
    co_await c->app.clock.sleep_for(delay);
    if (!current(a)) co_return;
  }
}

}  // namespace

// ---- connection control --------------------------------------------------------------

void stop_connection(ObsClient& c) {
  std::shared_ptr<SessionTask> t;
  std::shared_ptr<Link> l;
  {
    std::lock_guard g(c.link_mu);
    t = std::move(c.task);
    l = std::move(c.requests);
  }
  if (t) t->abort();
}

awaitable<ObsState> connect(std::shared_ptr<ObsClient> c, std::string host, std::uint16_t port,
                            std::optional<std::string> password, bool retry) {
  host = trim(host);
  if (!valid_host(host) || port == 0) {
    {
      std::lock_guard l(c->state_mu);
      c->state.status = ObsStatus::Error;
      c->state.error =
          "That isn't an address OBS could be at. Use 127.0.0.1 for OBS on this computer, and its port (4455 "
          "unless you changed it).";
    }
    publish_state(*c);
    co_return snapshot_state(*c);
  }
  std::uint64_t gen = c->generation.fetch_add(1) + 1;
  stop_connection(*c);
  std::string auth;
  std::optional<std::string> to_store;
  if (password && !password->empty()) {
    auth = *password;
    to_store = *password;
  } else {
    // The stored password belongs to the saved address: it is never sent to another host.
    auto saved = c->store->read_obs_settings();
    if (saved.host == host && saved.port == port) auth = c->store->read_password().value_or("");
  }
  {
    std::lock_guard l(c->state_mu);
    c->state.clear_live();
    c->state.status = ObsStatus::Connecting;
    c->state.error.reset();
    c->state.host = host;
    c->state.port = port;
  }
  publish_state(*c);
  auto ex = c->app.runtime.executor();
  auto outcome = std::make_shared<util::OneShot<std::string>>(ex);
  auto task = std::make_shared<SessionTask>();
  SessionArgs a{host, port, auth, to_store, c, gen, outcome, retry, task};
  {
    std::lock_guard l(c->link_mu);
    c->task = task;
  }
  asio::co_spawn(ex, session(std::move(a)), asio::detached);
  outcome->expire_after(c->app.clock, 12s, ex);
  (void)co_await outcome->wait();
  co_return snapshot_state(*c);
}

Status disconnect(ObsClient& c) {
  c.generation.fetch_add(1);
  stop_connection(c);
  auto s = c.store->read_obs_settings();
  s.autoConnect = false;
  auto saved = c.store->write_obs_settings(s);
  {
    std::lock_guard l(c.state_mu);
    c.state.clear_live();
    c.state.status = ObsStatus::Disconnected;
    c.state.error.reset();
    c.state.autoConnect = false;
  }
  publish_state(c);
  return saved;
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
    std::lock_guard l(c->state_mu);
    c->state.currentScene = *found;
    ++c->versions.current;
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
    std::lock_guard l(c->state_mu);
    for (auto& a : c->state.audio)
      if (a.name == input) {
        a.muted = muted;
        break;
      }
    ++c->versions.audio;
  }
  publish_state(*c);
  co_return json::value(nullptr);
}

// ---- refreshes -----------------------------------------------------------------------

std::vector<std::string> scene_names(const json::value& v) {
  struct E {
    std::string name;
    std::uint64_t index;
  };
  std::vector<E> es;
  const auto& o = obj(v);
  if (auto* sc = o.if_contains("scenes"); sc && sc->is_array()) {
    for (const auto& el : sc->get_array()) {
      const auto& eo = obj(el);
      auto* n = eo.if_contains("sceneName");
      if (!n || !n->is_string()) continue;
      std::uint64_t idx = 0;
      if (auto* i = eo.if_contains("sceneIndex")) {
        if (i->is_uint64()) idx = i->get_uint64();
        else if (i->is_int64() && i->get_int64() >= 0) idx = static_cast<std::uint64_t>(i->get_int64());
      }
      es.push_back({std::string(n->get_string()), idx});
    }
  }
  std::stable_sort(es.begin(), es.end(), [](const E& a, const E& b) { return a.index > b.index; });
  std::vector<std::string> out;
  for (auto& e : es) out.push_back(std::move(e.name));
  return out;
}

awaitable<void> refresh(std::shared_ptr<ObsClient> c, RefreshKind kind) {
  switch (kind) {
    case RefreshKind::Scenes:
      co_await refresh_scenes(c);
      break;
    case RefreshKind::Inputs:
      co_await refresh_inputs(c);
      break;
    case RefreshKind::All:
      co_await refresh_all(c);
      break;
  }
}

namespace {
awaitable<void> refresh_version(std::shared_ptr<ObsClient> c) {
  auto r = co_await round_trip(c, "GetVersion", 6s);
  if (!r) co_return;
  {
    std::lock_guard l(c->state_mu);
    c->state.obsVersion = text_member(obj(*r), "obsVersion");
  }
  publish_state(*c);
}
}  // namespace

awaitable<void> refresh_all(std::shared_ptr<ObsClient> c) {
  using namespace asio::experimental::awaitable_operators;
  co_await (refresh_version(c) && refresh_scenes(c) && refresh_outputs(c) && refresh_inputs(c) &&
            refresh_stats(c));
}

awaitable<void> refresh_scenes(std::shared_ptr<ObsClient> c) {
  ObsClient::Versions before;
  {
    std::lock_guard l(c->state_mu);
    before = c->versions;
  }
  auto r = co_await round_trip(c, "GetSceneList", 6s);
  if (!r) co_return;
  {
    std::lock_guard l(c->state_mu);
    if (c->versions.scenes == before.scenes) c->state.scenes = scene_names(*r);
    if (c->versions.current == before.current) c->state.currentScene = text_member(obj(*r), "currentProgramSceneName");
  }
  publish_state(*c);
}

awaitable<void> refresh_inputs(std::shared_ptr<ObsClient> c) {
  static const char* kAudioKinds[] = {"wasapi_input_capture",     "wasapi_output_capture",
                                      "wasapi_process_output_capture", "coreaudio_input_capture",
                                      "coreaudio_output_capture", "pulse_input_capture",
                                      "pulse_output_capture",     "alsa_input_capture",
                                      "jack_output_capture"};
  static const std::array<std::array<const char*, 3>, 6> kSpecial = {{{"desktop1", "Desktop audio", "desktop"},
                                                                      {"desktop2", "Desktop audio 2", "desktop"},
                                                                      {"mic1", "Microphone", "mic"},
                                                                      {"mic2", "Microphone 2", "mic"},
                                                                      {"mic3", "Microphone 3", "mic"},
                                                                      {"mic4", "Microphone 4", "mic"}}};
  std::uint64_t audio_before;
  {
    std::lock_guard l(c->state_mu);
    audio_before = c->versions.audio;
  }
  std::vector<ObsAudioInput> cands;
  if (auto r = co_await round_trip(c, "GetSpecialInputs", 6s)) {
    for (auto& [member, label, kind] : kSpecial)
      if (auto n = text_member(obj(*r), member)) cands.push_back({*n, label, kind, false});
  }
  if (auto r = co_await round_trip(c, "GetInputList", 6s)) {
    if (auto* arr = obj(*r).if_contains("inputs"); arr && arr->is_array()) {
      for (const auto& el : arr->get_array()) {
        const auto& eo = obj(el);
        auto* n = eo.if_contains("inputName");
        auto* k = eo.if_contains("inputKind");
        if (!n || !n->is_string() || !k || !k->is_string()) continue;
        std::string kind(k->get_string());
        if (std::none_of(std::begin(kAudioKinds), std::end(kAudioKinds), [&](const char* a) { return kind == a; }))
          continue;
        std::string name(n->get_string());
        if (std::any_of(cands.begin(), cands.end(), [&](auto& x) { return x.name == name; })) continue;
        cands.push_back({name, name, "other", false});
      }
    }
  }
  auto known = snapshot_state(*c).audio;
  std::vector<ObsAudioInput> out;
  for (auto& cand : cands) {
    json::object d;
    d["inputName"] = cand.name;
    std::optional<json::value> data(std::move(d));
    auto r = co_await round_trip(c, "GetInputMute", std::move(data), 6s);
    if (r) {
      cand.muted = flag(obj(*r), "inputMuted");
    } else {
      // An input whose mute could not be read stays listed with what was known of it.
      auto it = std::find_if(known.begin(), known.end(), [&](auto& k) { return k.name == cand.name; });
      cand.muted = it != known.end() && it->muted;
    }
    out.push_back(std::move(cand));
  }
  {
    std::lock_guard l(c->state_mu);
    if (c->versions.audio != audio_before) {
      // A mute event came while we asked: it is newer than our answers.
      for (auto& a : out)
        for (auto& cur : c->state.audio)
          if (cur.name == a.name) a.muted = cur.muted;
    }
    c->state.audio = std::move(out);
  }
  publish_state(*c);
}

awaitable<void> refresh_outputs(std::shared_ptr<ObsClient> c) {
  using namespace asio::experimental::awaitable_operators;
  ObsClient::Versions before;
  {
    std::lock_guard l(c->state_mu);
    before = c->versions;
  }
  auto [stream, record] = co_await (round_trip(c, "GetStreamStatus", 6s) &&
                                    round_trip(c, "GetRecordStatus", 6s));
  std::optional<double> rate;
  std::optional<double> congestion;
  {
    std::lock_guard l(c->sample_mu);
    bool active = stream && stream->is_object() && flag(stream->get_object(), "outputActive");
    if (!active) {
      c->sample.reset();
    } else {
      const auto& so = stream->get_object();
      std::optional<std::uint64_t> bytes;
      if (auto* b = so.if_contains("outputBytes")) {
        if (b->is_uint64()) bytes = b->get_uint64();
        else if (b->is_int64()) bytes = b->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(b->get_int64());
        else if (b->is_double()) bytes = unsigned_member(so, "outputBytes");
      }
      auto now = c->app.clock.now();
      if (bytes) {
        if (!c->sample || *bytes < c->sample->bytes) {
          c->sample = StreamSample{*bytes, now};
        } else {
          double elapsed = std::max(0.0, std::chrono::duration<double>(now - c->sample->at).count());
          if (elapsed >= 0.5) {
            double kbps = static_cast<double>(*bytes - c->sample->bytes) * 8.0 / 1000.0 / elapsed;
            rate = std::round(kbps);
            c->sample = StreamSample{*bytes, now};
          }
        }
      }
      if (auto* cg = so.if_contains("outputCongestion"); cg && cg->is_number())
        congestion = std::clamp(number(so, "outputCongestion"), 0.0, 1.0);
    }
  }
  {
    std::lock_guard l(c->state_mu);
    auto& s = c->state;
    if (stream && c->versions.stream == before.stream) {
      const auto& so = obj(*stream);
      s.streaming = flag(so, "outputActive");
      if (s.streaming) {
        if (rate) s.streamKbps = rate;
        s.streamCongestion = congestion;
        s.streamTimecode = timecode(so);
      } else {
        s.streamKbps.reset();
        s.streamCongestion.reset();
        s.streamTimecode.reset();
      }
      s.streamReconnecting = flag(so, "outputReconnecting");
    }
    if (record && c->versions.record == before.record) {
      const auto& ro = obj(*record);
      s.recording = flag(ro, "outputActive");
      s.recordPaused = flag(ro, "outputPaused");
      s.recordTimecode = s.recording ? timecode(ro) : std::nullopt;
    }
  }
  publish_state(*c);
}

awaitable<void> refresh_stats(std::shared_ptr<ObsClient> c) {
  auto r = co_await round_trip(c, "GetStats", 6s);
  if (!r) co_return;
  const auto& o = obj(*r);
  ObsStats st{number(o, "cpuUsage"),
              number(o, "memoryUsage"),
              number(o, "activeFps"),
              number(o, "averageFrameRenderTime"),
              unsigned_member(o, "outputSkippedFrames"),
              unsigned_member(o, "outputTotalFrames"),
              unsigned_member(o, "renderSkippedFrames"),
              unsigned_member(o, "renderTotalFrames"),
              number(o, "availableDiskSpace")};
  {
    std::lock_guard l(c->state_mu);
    c->state.stats = st;
  }
  publish_state(*c);
}

awaitable<void> refresh_tick(std::shared_ptr<ObsClient> c) {
  using namespace asio::experimental::awaitable_operators;
  co_await (refresh_stats(c) && refresh_outputs(c));
  c->refresh_running = false;
}

// ---- meters --------------------------------------------------------------------------

std::optional<InputLevel> input_levels(const json::value& element) {
  if (!element.is_object()) return std::nullopt;
  const auto& o = element.get_object();
  auto* n = o.if_contains("inputName");
  if (!n || !n->is_string()) return std::nullopt;
  double peak = 0;
  if (auto* lv = o.if_contains("inputLevelsMul"); lv && lv->is_array()) {
    for (const auto& ch : lv->get_array()) {
      if (!ch.is_array() || ch.get_array().size() < 2) continue;
      const auto& p = ch.get_array()[1];
      if (!p.is_number()) continue;
      peak = std::max(peak, p.to_number<double>());
    }
  }
  double db = -100.0;
  if (peak > 0.00001) {
    db = std::max(-100.0, 20.0 * std::log10(peak));
    db = std::round(db * 10.0) / 10.0;
  }
  return InputLevel{std::string(n->get_string()), db};
}

void on_volume_meters(ObsClient& c, const json::value& data) {
  std::vector<std::pair<std::string, bool>> changes;
  {
    std::lock_guard l(c.meter_mu);
    if (!c.meters.subscribed) return;
    auto now = c.app.clock.now();
    if (auto* arr = obj(data).if_contains("inputs"); arr && arr->is_array()) {
      for (const auto& el : arr->get_array()) {
        auto lv = input_levels(el);
        if (!lv) continue;
        auto& m = c.meters.inputs[lv->name];
        m.db = lv->db;
        if (lv->db > -40.0) {
          ++m.loudCount;
          m.quietSince.reset();
          if (m.loudCount >= 3 && !m.talking) {
            m.talking = true;
            changes.emplace_back(lv->name, true);
          }
        } else {
          m.loudCount = 0;
          if (!m.quietSince) m.quietSince = now;
          if (m.talking && now - *m.quietSince >= 600ms) {
            m.talking = false;
            changes.emplace_back(lv->name, false);
          }
        }
      }
    }
  }
  if (c.sink)
    for (auto& [n, t] : changes) c.sink->emit_talking(n, t);
}

}  // namespace tessoray::obs
