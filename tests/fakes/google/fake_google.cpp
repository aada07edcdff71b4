/*
 * Serves stored Sheets values and a Drive file list from one TLS server, through a single
 * catch-all route that checks the bearer token, then picks an answer by host and path. Tests fill
 * the data with `set_values` and `set_files` while the route reads it on the server's thread, so
 * `mu_` guards both. `values_json` builds the body for the route and for `values_body` alike, so a
 * test can compare bodies exactly.
 */
#include "fake_google.hpp"

namespace tessoray::fakes {
namespace json = boost::json;

namespace {

// Google's error body.
Response google_error(int status, const char* state, const std::string& message) {
  return Response::json(json::serialize(json::object{
                            {"error", json::object{{"code", status}, {"message", message}, {"status", state}}}}),
                        status);
}

// The host the request named, without a port.
std::string host_of(const Request& r) {
  auto h = r.header("Host").value_or("");
  return h.substr(0, h.find(':'));
}

}  // namespace

FakeGoogleApis::FakeGoogleApis(std::string token)
    : token_(std::move(token)), server_(ServerOptions{.tls = true, .names = {kSheetsHost, kGeneralHost}}) {
  auto authorized = [this](const Request& r) { return r.header("Authorization") == "Bearer " + token_; };
  server_.route("*", "/*", [this, authorized](const Request& r) {
    if (!authorized(r))
      return google_error(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
    const std::string host = host_of(r);
    constexpr std::string_view sheets = "/v4/spreadsheets/";
    if (r.method == "GET" && host == kSheetsHost && r.path.starts_with(sheets)) {
      std::string_view rest = std::string_view(r.path).substr(sheets.size());
      auto at = rest.find("/values/");
      if (at != std::string_view::npos) {
        // "/v4/spreadsheets/abc/values/A1:B2" leaves "abc/values/A1:B2", so `at` is 3 and the
        // parts are "abc" and "A1:B2"; 8 skips "/values/". The path is not percent-decoded, so the
        // key must be stored as the client sends it.
        std::string sheet(rest.substr(0, at)), range(rest.substr(at + 8));
        std::lock_guard l(mu_);
        if (values_.contains({sheet, range})) return Response::json(values_json(sheet, range));
      }
      return google_error(404, "NOT_FOUND", "Requested entity was not found.");
    }
    if (r.method == "GET" && host == kGeneralHost && r.path == "/drive/v3/files") {
      std::lock_guard l(mu_);
      return Response::json(json::serialize(json::object{{"kind", "drive#fileList"}, {"files", files_}}));
    }
    return google_error(404, "NOT_FOUND", "The requested URL " + r.path + " was not found on this server.");
  });
}

void FakeGoogleApis::set_values(const std::string& sheet, const std::string& range, json::array rows) {
  std::lock_guard l(mu_);
  values_[{sheet, range}] = std::move(rows);
}

std::string FakeGoogleApis::values_body(const std::string& sheet, const std::string& range) const {
  std::lock_guard l(mu_);
  return values_json(sheet, range);
}

std::string FakeGoogleApis::values_json(const std::string& sheet, const std::string& range) const {
  // A range that was not set gives empty rows here, while the route answers it with 404.
  auto it = values_.find({sheet, range});
  json::array rows = it == values_.end() ? json::array{} : it->second;
  return json::serialize(json::object{{"range", range}, {"majorDimension", "ROWS"}, {"values", std::move(rows)}});
}

void FakeGoogleApis::set_files(json::array files) {
  std::lock_guard l(mu_);
  files_ = std::move(files);
}

std::string FakeGoogleApis::connect_to() const {
  const std::string to = ":443:127.0.0.1:" + std::to_string(server_.port());
  return std::string(kSheetsHost) + to + "," + kGeneralHost + to;
}

}  // namespace tessoray::fakes
