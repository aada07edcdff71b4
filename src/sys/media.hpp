// What is playing: the media players on the session bus (MPRIS), watched by one thread
// while someone keeps asking.
#pragma once
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace tessoray::media {

struct Player {
  std::string bus_name;  // "org.mpris.MediaPlayer2.<name>[.instance…]"
  std::string status;    // "Playing", "Paused", "Stopped"
  std::string title, artist, album;
};

// Every player on the session bus, in bus-name order; empty when there is no bus.
std::vector<Player> players();
// The application's name from its player's bus name: the part after the MPRIS prefix,
// without an instance suffix, named as people know it for the well-known ones.
std::string app_name(std::string_view bus_name);
// The now-playing record for these players: a playing one first, else the first with a
// title; null when no player has a title.
boost::json::value now_playing_of(const std::vector<Player>& players);

// The watcher: started by the first question, reading the players every 2 s, and ending
// once nobody has asked for 30 s. The first question answers within a tenth of a second
// with what is known by then.
class NowPlaying {
 public:
  explicit NowPlaying(util::Clock& clock);
  ~NowPlaying();
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;
  boost::json::value get();
  bool watching() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tessoray::media
