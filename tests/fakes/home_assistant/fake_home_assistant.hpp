// A fake Home Assistant server: the REST routes the program uses, behind a bearer token,
// over http or https, under an optional base path, with switches for the failures a real
// server shows. Also a recording proxy, to show what never goes through one.
#pragma once
#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

class FakeHomeAssistant {
 public:
  enum class Failure {
    None,
    Status,    // every route answers `status`
    Empty,     // 200 with no body
    TooBig,    // 200 with a body past 4,000,000 bytes
    CutShort,  // 200 announcing more than it sends, then closing
    Silent,    // closes without an answer
  };
  struct Options {
    bool tls = false;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: one the system chooses
    std::string base_path;  // like "/ha"
    std::string token = "fake-long-lived-token-0123456789abcdef";
    std::string version = "2024.6.1";
  };
  explicit FakeHomeAssistant(Options o);
  FakeHomeAssistant() : FakeHomeAssistant(Options{}) {}

  std::string url() const;  // scheme://address:port + base path
  const std::string& token() const { return options_.token; }
  std::string cert_pem() const { return server_.cert_pem(); }
  void fail(Failure f, int status = 500) {
    failure_ = f;
    status_ = status;
  }
  // Only "/api/config" fails (with 404), the rest answers.
  void config_missing(bool v) { config_missing_ = v; }
  void set_entities(boost::json::array e);
  std::vector<Request> requests() const { return server_.requests(); }
  std::uint16_t port() const { return server_.port(); }
  // Closes the open connections, so that the next request connects again.
  void drop_connections() { server_.drop_all(); }

 private:
  Options options_;
  HttpServer server_;
  std::atomic<Failure> failure_{Failure::None};
  std::atomic<int> status_{500};
  std::atomic<bool> config_missing_{false};
  mutable std::mutex mu_;
  boost::json::array entities_;
};

// Answers every request with 502 and keeps it: a plain-http request sent through it shows
// up here with its absolute target and headers.
class RecordingProxy {
 public:
  RecordingProxy();
  std::string url() const { return server_.origin(); }
  std::vector<Request> requests() const { return server_.requests(); }

 private:
  HttpServer server_;
};

}  // namespace tessoray::fakes
