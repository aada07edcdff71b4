// Fake lights on their own loopback addresses: an Elgato light, a Hue bridge and a Nanoleaf
// panel over HTTP, and a Govee light over UDP. Each keeps the state its protocol reads and
// writes, records every request, and has switches for the failures a real one shows.
#pragma once
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

// How an HTTP light answers every request.
enum class LightMode {
  Normal,
  Silent,     // the connection is closed without an answer
  Slow,       // answers after 4 s (past the light client's whole-request limit)
  Unauthorized,  // 401
  Forbidden,     // 403
  ServerError,   // 500
  Html,          // 200 with an HTML page
};

class FakeHttpLight {
 public:
  explicit FakeHttpLight(std::string address, std::uint16_t port = 0);
  virtual ~FakeHttpLight() = default;
  std::string address_text() const;  // "127.0.0.x:port"
  std::uint16_t port() const { return server_.port(); }
  void set_mode(LightMode m) { mode_ = m; }
  std::vector<Request> requests() const { return server_.requests(); }
  // The requests other than reads (PUT and POST), in order.
  std::vector<Request> writes() const;

 protected:
  // Wraps a handler with the failure switches and a lock around the fake's state.
  Handler guarded(Handler h);
  // The handlers read the state of the light that derives from this one: each light stops
  // the server first in its destructor, before that state goes, so no request being served
  // meets it half destroyed.
  void stop_serving() { server_.stop(); }
  HttpServer server_;
  std::string address_;
  std::atomic<LightMode> mode_{LightMode::Normal};
  mutable std::mutex mu_;
};

class FakeElgato : public FakeHttpLight {
 public:
  explicit FakeElgato(std::string address, std::uint16_t port = 0, std::string product = "Elgato Key Light",
                      std::string display = "Desk Key");
  ~FakeElgato() override { stop_serving(); }
  boost::json::object light() const;
  void set_light(boost::json::object l);

 private:
  boost::json::object light_;
  std::string product_, display_;
};

class FakeHue : public FakeHttpLight {
 public:
  explicit FakeHue(std::string address, std::uint16_t port = 0);
  ~FakeHue() override { stop_serving(); }
  void press_link_button() { pressed_ = true; }
  std::string user() const;
  void set_user(std::string u);
  // The group's "action" as GET /groups/0 answers it.
  boost::json::object action() const;
  void set_action(boost::json::object a);
  // The bridge's lights (id -> {"type": ...}).
  void set_lights(boost::json::object l);
  void set_name(std::string n);

 private:
  std::atomic<bool> pressed_{false};
  std::string user_;
  boost::json::object action_;
  boost::json::object lights_;
  std::string name_ = "Hue Bridge";
};

class FakeNanoleaf : public FakeHttpLight {
 public:
  explicit FakeNanoleaf(std::string address, std::uint16_t port = 0);
  ~FakeNanoleaf() override { stop_serving(); }
  void set_pairing_mode(bool on) { pairing_ = on; }
  std::string token() const;
  void set_token(std::string t);
  boost::json::object state() const;
  void set_state(boost::json::object s);
  std::string effect() const;
  void set_effect(std::string e);

 private:
  std::atomic<bool> pairing_{false};
  std::string token_;
  boost::json::object state_;
  std::string effect_ = "Northern Lights";
};

// A Govee light: answers "devStatus" from its own address to whoever asked, records every
// other command with the time of the clock it is given, and (when asked) answers the
// multicast scan too.
class FakeGovee {
 public:
  struct Command {
    boost::json::value message;
    std::chrono::steady_clock::time_point at;
  };
  FakeGovee(std::string address, std::function<std::chrono::steady_clock::time_point()> now,
            std::uint16_t port = 4003);
  ~FakeGovee();
  void set_silent(bool s) { silent_ = s; }
  // Sends status replies from a socket of their own on this address (another port; or
  // another address, which is not the light's).
  void reply_from(std::string address);
  // Answers scans sent to 239.255.255.250:4001 (inside a namespace with multicast on lo).
  void answer_scans(std::string sku);
  boost::json::object status() const;
  void set_status(boost::json::object s);
  std::vector<Command> commands() const;
  std::size_t status_queries() const { return status_queries_; }
  std::size_t scans_answered() const { return scans_answered_; }
  // No datagram waits in the light's socket and none is being handled: everything sent to it
  // so far has been recorded (loopback delivers a datagram before its send returns).
  bool idle() const;

 private:
  void serve(int fd, bool scan);
  std::string address_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  int fd_ = -1, scan_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> status_queries_{0};
  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> scans_answered_{0};
  mutable std::mutex mu_;
  boost::json::object status_;
  std::vector<Command> commands_;
  std::string sku_;
  std::string reply_from_;
  std::vector<std::thread> threads_;
};

}  // namespace tessoray::fakes
