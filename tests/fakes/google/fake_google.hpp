// A fake of Google's APIs as a plugin reaches them signed in as the streamer: https on
// 127.0.0.1 with a certificate for Google's own API host names, so a client routed there
// (`connect_to()`) checks the real names. Sheets' values and Drive's file list, each behind
// the streamer's bearer token, answered as Google answers them.
#pragma once
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tessoray::fakes {

class FakeGoogleApis {
 public:
  static constexpr const char* kSheetsHost = "sheets.googleapis.com";
  static constexpr const char* kGeneralHost = "www.googleapis.com";

  // Requests must carry "Authorization: Bearer <token>".
  explicit FakeGoogleApis(std::string token);

  // What GET /v4/spreadsheets/<sheet>/values/<range> on the Sheets host answers.
  void set_values(const std::string& sheet, const std::string& range, boost::json::array rows);
  // The exact body of the values answer for that range (as the fake sends it).
  std::string values_body(const std::string& sheet, const std::string& range) const;
  // What GET /drive/v3/files on the general host lists: {id, name} of each.
  void set_files(boost::json::array files);

  // Both host names on port 443 sent to this server, in curl's connect-to form, comma-separated.
  std::string connect_to() const;
  // The server's certificate (for both host names), to trust in place of the system's store.
  const std::string& cert_pem() const { return server_.cert_pem(); }
  std::vector<Request> requests() const { return server_.requests(); }

 private:
  std::string values_json(const std::string& sheet, const std::string& range) const;  // mu_ held

  std::string token_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, boost::json::array> values_;
  boost::json::array files_;
  HttpServer server_;
};

}  // namespace tessoray::fakes
