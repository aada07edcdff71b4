/*
 * Reads the MPRIS players from the session bus, picks one and serves it as a JSON record from a
 * cached value. NowPlaying::get() notes the time of the question and starts a detached watcher if
 * none runs; the watcher calls players() and now_playing_of() without the mutex and stores the
 * outcome under it. The watcher ends by itself when the questions stop, and the last value stays
 * for the next start. The destructor waits for it, which can take as long as a reading in
 * progress.
 */
#include "sys/media.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tessoray::media {
namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "org.mpris.MediaPlayer2.";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Joins a list of strings with commas, so the artists "A" and "B" become "A, B"; null or a value
// of another type gives an empty string.
std::string string_of(GVariant* v) {
  if (!v) return {};
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v, &n);
    std::string out;
    for (gsize i = 0; i < n; ++i) {
      if (!out.empty()) out += ", ";
      out += items[i];
    }
    // g_variant_get_strv allocates only the array; the strings belong to the variant, so they must
    // not be freed one by one.
    g_free(items);
    return out;
  }
  return {};
}

// True for an empty string too, so a player without a title counts as having none.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

std::vector<Player> players() {
  std::vector<Player> out;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return out;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  std::vector<std::string> found;
  if (names) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    // The "&s" format lends a pointer into names, so a match is copied before names is released.
    while (g_variant_iter_loop(it, "&s", &name))
      if (std::string_view(name).starts_with(kPrefix)) found.emplace_back(name);
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  // The bus promises no order for names; sorting keeps the choice among several players the same
  // from one reading to the next.
  std::sort(found.begin(), found.end());
  for (const auto& n : found) {
    GVariant* all = g_dbus_connection_call_sync(bus, n.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                                "GetAll", g_variant_new("(s)", "org.mpris.MediaPlayer2.Player"),
                                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!all) continue;  // gone meanwhile, or not answering
    Player p;
    p.bus_name = n;
    GVariant* props = g_variant_get_child_value(all, 0);
    if (GVariant* st = g_variant_lookup_value(props, "PlaybackStatus", G_VARIANT_TYPE_STRING)) {
      p.status = g_variant_get_string(st, nullptr);
      g_variant_unref(st);
    }
    if (GVariant* md = g_variant_lookup_value(props, "Metadata", G_VARIANT_TYPE("a{sv}"))) {
      for (auto [key, into] : {std::pair{"xesam:title", &p.title}, std::pair{"xesam:artist", &p.artist},
                               std::pair{"xesam:album", &p.album}}) {
        // No type is demanded here, because xesam:artist is a list of strings while title and
        // album are single ones; string_of takes both.
        if (GVariant* v = g_variant_lookup_value(md, key, nullptr)) {
          *into = string_of(v);
          g_variant_unref(v);
        }
      }
      g_variant_unref(md);
    }
    g_variant_unref(props);
    g_variant_unref(all);
    out.push_back(std::move(p));
  }
  g_object_unref(bus);
  return out;
}

// "org.mpris.MediaPlayer2.firefox.instance_1_34" loses its prefix, then its instance, and
// "firefox" becomes "Firefox". Only the comparison key is lowered, so an unlisted player keeps its
// own capitals.
std::string app_name(std::string_view bus_name) {
  std::string_view part = bus_name;
  if (part.starts_with(kPrefix)) part.remove_prefix(kPrefix.size());
  // "firefox.instance_1_34", "chromium.instance2345": the instance is not the application.
  if (auto dot = part.find(".instance"); dot != std::string_view::npos) part = part.substr(0, dot);
  std::string key = lower(part);
  if (key == "spotify") return "Spotify";
  if (key == "firefox") return "Firefox";
  if (key == "msedge" || key == "microsoft-edge" || key == "microsoft-edge-stable") return "Microsoft Edge";
  if (key == "chrome" || key == "google-chrome" || key == "google-chrome-stable") return "Google Chrome";
  return std::string(part);
}

json::value now_playing_of(const std::vector<Player>& ps) {
  const Player* pick = nullptr;
  for (const auto& p : ps)
    if (p.status == "Playing" && !blank(p.title)) {
      pick = &p;
      break;
    }
  if (!pick)
    for (const auto& p : ps)
      if (!blank(p.title)) {
        pick = &p;
        break;
      }
  if (!pick) return nullptr;
  json::object o;
  o["title"] = pick->title;
  o["artist"] = pick->artist;
  o["album"] = pick->album;
  o["app"] = app_name(pick->bus_name);
  o["playing"] = pick->status == "Playing";
  return o;
}

struct NowPlaying::State {
  explicit State(util::Clock& c) : clock(c) {}
  // Held by reference, so the clock must live until the watcher has ended.
  util::Clock& clock;
  mutable std::mutex mu;
  std::condition_variable cv;
  json::value value;  // null until a player is found
  std::optional<util::Clock::TimePoint> last_asked;
  bool running = false;
  bool fresh = false;  // a reading arrived since the watcher started
  bool stop = false;

  void run() {
    std::unique_lock l(mu);
    while (!stop) {
      // players() can block for seconds on slow players, so the mutex is released; get() can
      // meanwhile answer from the old value.
      l.unlock();
      auto reading = now_playing_of(players());
      l.lock();
      value = std::move(reading);
      fresh = true;
      cv.notify_all();
      // Tested under the lock that is kept until running is cleared, so a question can't slip in
      // between and be left without a watcher. With the last question at 0 s, a reading done at 30
      // s goes on and one done at 32 s ends the thread.
      if (stop || !last_asked || clock.now() - *last_asked > std::chrono::seconds(30)) break;
      auto next = clock.now() + std::chrono::seconds(2);
      clock.wait_until(next, l, cv, [&] { return stop; });
    }
    running = false;
    cv.notify_all();
  }
};

NowPlaying::NowPlaying(util::Clock& clock) : st_(std::make_shared<State>(clock)) {}

NowPlaying::~NowPlaying() {
  std::unique_lock l(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
  st_->cv.wait(l, [&] { return !st_->running; });
}

json::value NowPlaying::get() {
  std::unique_lock l(st_->mu);
  st_->last_asked = st_->clock.now();
  if (!st_->running) {
    st_->running = true;
    // Must be reset before the thread starts; a flag left from an earlier watcher would end the
    // wait below at once and return its old value.
    st_->fresh = false;
    try {
      std::thread([st = st_] {
        pthread_setname_np(pthread_self(), "media-watch");
        st->run();
      }).detach();
    } catch (const std::exception&) {
      st_->running = false;
      return st_->value;
    }
    // A plugin's call has a short time limit: a tenth of a second for the first reading,
    // then whatever is known (the last value seen, or null).
    auto until = st_->clock.now() + std::chrono::milliseconds(100);
    st_->clock.wait_until(until, l, st_->cv, [&] { return st_->fresh || st_->stop; });
  }
  // With a watcher already running there is no wait at all, even if its first reading hasn't
  // arrived yet.
  return st_->value;
}

bool NowPlaying::watching() const {
  std::lock_guard l(st_->mu);
  return st_->running;
}

}  // namespace tessoray::media
