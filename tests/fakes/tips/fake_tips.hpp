// The two tips services on 127.0.0.1 over wss: Streamlabs' Socket.IO 2 endpoint (Engine.IO
// protocol 3 over a WebSocket) and StreamElements' realtime gateway. Each checks the token it
// was given, sends donations when told, and refuses or closes on cue.
#pragma once
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

class FakeStreamlabs {
 public:
  // How the next connections are met.
  enum class Cue {
    Accept,       // "0" (open) and "40" (connect); a wrong token gets 44 instead of 40
    CloseAtOnce,  // a close frame before any packet, as a service that is restarting does
    Silent,       // the upgrade only, then nothing (the client's time limit ends it)
  };
  explicit FakeStreamlabs(std::string token);
  ~FakeStreamlabs();
  std::string base() const;  // wss://127.0.0.1:PORT
  const std::string& cert_pem() const;
  void set_cue(Cue c);
  // 42["event", event] to every open connection; false when none is open.
  bool emit(const boost::json::value& event);
  // Sends this text frame as it stands to every open connection.
  bool send_raw(const std::string& frame);
  // Closes every open connection with a close frame.
  void close_all();
  std::size_t connections() const;       // upgrades accepted so far
  std::size_t open_connections() const;  // still open
  std::vector<std::string> frames() const;  // every text frame the clients sent, in order
  std::vector<Request> upgrades() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

class FakeStreamElements {
 public:
  explicit FakeStreamElements(std::string token);
  ~FakeStreamElements();
  std::string base() const;
  const std::string& cert_pem() const;
  // The error text of the next subscribe answers (none: accepted when the token matches;
  // a wrong token always gets "unauthorized").
  void set_error(std::optional<std::string> error);
  // {"type":"message","topic":"channel.tips","data":data} to every subscribed connection.
  bool tip(const boost::json::value& data);
  bool send_raw(const std::string& frame);
  void close_all();
  std::size_t connections() const;
  std::size_t open_connections() const;
  std::vector<std::string> frames() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tessoray::fakes
