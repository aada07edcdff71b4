// Keeping the computer awake while anyone asks: logind's "sleep:idle" block on the system
// bus and the screen saver's inhibit on the session bus, held by one thread while the set
// of requesters isn't empty.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tessoray::awake {

class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();  // lets go of any hold
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Adds (on) or removes the requester. The holds are taken when the first one comes and
  // let go when the last one goes; a hold that could not be taken is tried again at the
  // next request.
  void set(const std::string& requester, bool on);

  struct Held {
    bool sleep = false;   // logind
    bool screen = false;  // the screen saver
  };
  Held held() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tessoray::awake
