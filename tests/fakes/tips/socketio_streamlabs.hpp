// The Socket.IO 2 server of js/streamlabs_server.js (the npm socket.io 2.x package, from the
// committed lockfile) as a child process: the real Engine.IO 3 server over wss on 127.0.0.1,
// driven by JSON lines.
#pragma once
#include <sys/types.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessoray::fakes {

class SocketIoStreamlabs {
 public:
  // `packages`: the folder where js/run.sh installed the packages; the certificate and key go
  // into `work`.
  SocketIoStreamlabs(const std::filesystem::path& packages, const std::filesystem::path& work, std::string token);
  ~SocketIoStreamlabs();
  SocketIoStreamlabs(const SocketIoStreamlabs&) = delete;
  SocketIoStreamlabs& operator=(const SocketIoStreamlabs&) = delete;
  bool started() const { return port_ != 0; }
  std::string base() const;                      // wss://127.0.0.1:PORT
  const std::string& ca_file() const { return ca_file_; }
  void send(const boost::json::value& command);  // one JSON line on its input
  // The next line it prints that has `member`, waiting up to `limit` (real time).
  std::optional<boost::json::value> wait_line(std::string_view member,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string ca_file_;
  int port_ = 0;
};

}  // namespace tessoray::fakes
