// Device requests as the platform carries them out: what "oauth.request" sends to a fake
// provider with the token from the cloud stand-in (the access cache and its margins on the
// app's clock, one retry after a 401, no redirects, the 2 MiB limit and the traffic
// counted), a test's route to Google's own host names and that nothing else takes it, the
// operations whose devices are not there yet, and the argument rules of the light and MIDI
// operations.
#include <boost/json.hpp>
#include <future>

#include "account_fixture.hpp"
#include "fake_google.hpp"
#include "devices/requests.hpp"
#include "http_server.hpp"
#include "plugins/manager/manager.hpp"
#include "sys/traffic.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(ExpiresAt, ReadsUtcTimes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"2030-01-31T12:00:00Z", 1'896'091'200'000},
      {"2030-01-31T12:00:00.250Z", 1'896'091'200'250},
      {"2030-01-31T12:00:00.250ZZ", 1'896'091'200'250},
      {"2030-01-31T12:00", 1'896'091'200'000},
      {"2030-01-31T12:00:xx", 1'896'091'200'000},
      {"2000-03-01T00:00:00Z", 951'868'800'000},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00.001Z", 1},
      {"2030-01-31 12:00:00Z", std::nullopt},
      {"2030-xx-31T12:00:00Z", std::nullopt},
      {"2030-01T12:00:00Z", std::nullopt},
      {"2030-01-31T12Z", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(devices::read_expires_at(c.text), c.ms) << c.text;
}

TEST(MidiRules, BytesKeepTheirLowEightBits) {
  auto bytes = json::parse(R"([144, "x", 60, -1, 300, 100, 2.5, 64.0])");
  EXPECT_EQ(devices::bytes_from_json(&bytes), (std::vector<std::uint8_t>{144, 60, 44, 100, 64}));
  json::value not_list = "90";
  EXPECT_TRUE(devices::bytes_from_json(&not_list).empty());
  EXPECT_TRUE(devices::bytes_from_json(nullptr).empty());
}

TEST(OauthTestRoute, TakenOnlyWholeBesideTheStandIn) {
  const std::string sheets = "sheets.googleapis.com:443:127.0.0.1:8443";
  const std::string general = "www.googleapis.com:443:127.0.0.2:9443";
  const std::string stand_in = "http://127.0.0.1:4000";
  struct Case {
    std::optional<std::string> connect_to;  // none: unset
    std::optional<std::string> ca_file;
    std::string origin;
    std::optional<devices::OauthTestRoute> want;  // none: refused
  };
  const Case cases[] = {
      // Unset, or set empty: no route, nothing refused.
      {std::nullopt, std::nullopt, stand_in, devices::OauthTestRoute{}},
      {"", "", stand_in, devices::OauthTestRoute{}},
      {std::nullopt, std::nullopt, "https://tessoray.app", devices::OauthTestRoute{}},
      {sheets, std::nullopt, stand_in, devices::OauthTestRoute{{sheets}, ""}},
      {sheets + ", " + general, "/t/ca.pem", "http://localhost:5", devices::OauthTestRoute{{sheets, general}, "/t/ca.pem"}},
      {"api.spotify.com:443:127.0.0.1:1", std::nullopt, stand_in, devices::OauthTestRoute{{"api.spotify.com:443:127.0.0.1:1"}, ""}},
      // A CA file alone trusts nothing; a real cloud origin takes no route.
      {std::nullopt, "/t/ca.pem", stand_in, std::nullopt},
      {sheets, "/t/ca.pem", "https://tessoray.app", std::nullopt},
      {sheets, std::nullopt, "", std::nullopt},
      // Only a provider's own host on 443, sent to a loopback IPv4 address and a real port.
      {"example.com:443:127.0.0.1:1", std::nullopt, stand_in, std::nullopt},
      {"SHEETS.googleapis.com:443:127.0.0.1:1", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:80:127.0.0.1:1", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com::127.0.0.1:1", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443:10.0.0.1:443", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443:localhost:1", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443::1", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443:127.0.0.1:0", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443:127.0.0.1:65536", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443:127.0.0.1:1x", std::nullopt, stand_in, std::nullopt},
      {"sheets.googleapis.com:443:127.0.0.1", std::nullopt, stand_in, std::nullopt},
      // All or nothing.
      {sheets + ",example.com:443:127.0.0.1:1", std::nullopt, stand_in, std::nullopt},
      {sheets + ",", std::nullopt, stand_in, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = c.connect_to.value_or("(unset)") + " | " + c.ca_file.value_or("(unset)") + " | " + c.origin;
    auto r = devices::read_oauth_test_route(c.connect_to ? c.connect_to->c_str() : nullptr,
                                            c.ca_file ? c.ca_file->c_str() : nullptr, c.origin);
    if (c.want) {
      ASSERT_TRUE(r) << label << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(r.error().starts_with("TESSORAY_OAUTH_CONNECT_TO and TESSORAY_OAUTH_CA_FILE ignored: ")) << r.error();
    }
  }
}

// A provider on 127.0.0.1 that records what it is sent.
struct Provider {
  fakes::HttpServer server;
  Provider() {
    server.route("*", "/ok", [](const fakes::Request& r) {
      return fakes::Response::json(json::serialize(json::object{{"got", r.body}, {"method", r.method}}));
    });
    server.route("GET", "/text", [](const fakes::Request&) { return fakes::Response::text("caf\xC3\xA9 \xFF", 418); });
    server.route("GET", "/401", [](const fakes::Request&) { return fakes::Response::json(R"({"error":"no"})", 401); });
    server.route("GET", "/redirect", [this](const fakes::Request&) { return fakes::Response::redirect(server.url("/ok")); });
    server.route("GET", "/exact", [](const fakes::Request&) {
      return fakes::Response::large(devices::kOauthAnswerLimit, 64 * 1024, true);
    });
    server.route("GET", "/over", [](const fakes::Request&) {
      return fakes::Response::large(devices::kOauthAnswerLimit + 1, 64 * 1024, false);
    });
  }
  std::vector<fakes::Request> seen(const std::string& path) {
    std::vector<fakes::Request> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

class OauthRequestTest : public AccountTest {
 protected:
  // Each test's app is new, and so is its access cache.
  void SetUp() override {
    AccountTest::SetUp();
    sign_in();
  }
  plugins::Outcome request(const std::string& op, json::object args) {
    auto promise = std::make_shared<std::promise<plugins::Outcome>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    app().state->plugins->platform()->device_request("p", op, std::move(args), [promise, calls](plugins::Outcome o) {
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(o));
    });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << op;
      return std::unexpected(std::string("no answer"));
    }
    auto out = future.get();
    EXPECT_EQ(calls->load(), 1) << op;
    return out;
  }
  plugins::Outcome oauth(const std::string& provider, const std::string& url, json::object more = {}) {
    more["provider"] = provider;
    more["url"] = url;
    return request("oauth.request", std::move(more));
  }
  // An "expiresAt" text `ms` from the app's now.
  std::string expires_in(std::int64_t ms) {
    auto at = now_ms(app()) + ms;
    std::time_t secs = at / 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(at % 1000));
    return buf;
  }
  Provider provider_;
};

TEST_F(OauthRequestTest, SendsWithTheCachedTokenAndCountsTheExchange) {
  cloud_.set_provider_token("spotify", {.token = "tok", .numbered = true});
  auto first = oauth("spotify", provider_.server.url("/ok"),
                     {{"method", "POST"}, {"body", json::object{{"json", json::object{{"a", 1}}}}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("ok"), true);
  EXPECT_EQ(first->at("status"), 200);
  EXPECT_EQ(first->at("json").at("got"), R"({"a":1})");
  EXPECT_EQ(first->at("json").at("method"), "POST");
  auto sent = provider_.seen("/ok").back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // Without "expiresAt" the token is kept for 30 minutes.
  auto cached = devices::cached_access(app(), "spotify");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->expires_ms, static_cast<std::uint64_t>(now_ms(app()) + 1'800'000));

  // The second request uses the cache: one exchange with the provider, counted as such.
  auto& t = *app().state->traffic;
  auto requests = t.requests.load(), sent_bytes = t.sentBytes.load(), received = t.receivedBytes.load();
  auto second = oauth("spotify", provider_.server.url("/ok"), {{"body", json::object{{"json", nullptr}}}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(cloud_.provider_token_fetches("spotify"), 1);
  EXPECT_EQ(provider_.seen("/ok").back().header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(provider_.seen("/ok").back().body, "null");
  std::string body(second->at("body").as_string());
  EXPECT_EQ(t.requests.load() - requests, 1u);
  EXPECT_EQ(t.sentBytes.load() - sent_bytes, 500u);
  EXPECT_EQ(t.receivedBytes.load() - received, 500u + body.size());

  // A text body goes without a content type; a text that isn't a text sends nothing.
  ASSERT_TRUE(oauth("spotify", provider_.server.url("/ok"), {{"method", "PUT"}, {"body", json::object{{"text", "hi"}}}}));
  EXPECT_EQ(provider_.seen("/ok").back().body, "hi");
  EXPECT_FALSE(provider_.seen("/ok").back().header("Content-Type"));
  ASSERT_TRUE(oauth("spotify", provider_.server.url("/ok"), {{"method", "PUT"}, {"body", json::object{{"text", 5}}}}));
  EXPECT_EQ(provider_.seen("/ok").back().body, "");

  // A status outside 2xx is an answer; bytes that aren't UTF-8 become U+FFFD.
  auto text = oauth("spotify", provider_.server.url("/text"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->at("ok"), false);
  EXPECT_EQ(text->at("status"), 418);
  EXPECT_EQ(text->at("body"), "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(text->at("json"), nullptr);
}

// The tokens are the app's: a new app in the same program (on the same data and sign-in) asks
// the cloud again instead of using the one an earlier app was given.
TEST_F(OauthRequestTest, ANewAppStartsWithoutTheTokensOfTheLast) {
  cloud_.set_provider_token("spotify", {.token = "tok", .numbered = true});
  ASSERT_TRUE(oauth("spotify", provider_.server.url("/ok")));
  ASSERT_TRUE(devices::cached_access(app(), "spotify"));
  start_app(true);
  EXPECT_FALSE(devices::cached_access(app(), "spotify"));
  ASSERT_TRUE(oauth("spotify", provider_.server.url("/ok")));
  EXPECT_EQ(cloud_.provider_token_fetches("spotify"), 2);
  EXPECT_EQ(provider_.seen("/ok").back().header("Authorization"), "Bearer tok-2");
}

TEST_F(OauthRequestTest, TokenMarginsOnTheAppsClock) {
  struct Case {
    std::int64_t expires_in_ms;
    int fetches_after_second;  // 1: the cached token was used
  } cases[] = {{61'000, 1}, {59'000, 2}};
  for (auto& c : cases) {
    devices::forget_access_cache(app());
    std::string provider = "p" + std::to_string(c.expires_in_ms);
    cloud_.set_provider_token(provider, {.token = "t", .expires_at = expires_in(c.expires_in_ms), .numbered = true});
    ASSERT_TRUE(oauth(provider, provider_.server.url("/ok")));
    ASSERT_TRUE(oauth(provider, provider_.server.url("/ok")));
    EXPECT_EQ(cloud_.provider_token_fetches(provider), c.fetches_after_second) << c.expires_in_ms;
  }
  // The clock moves: a token with 61 s left is renewed once two more seconds have passed.
  cloud_.set_provider_token("later", {.token = "t", .expires_at = expires_in(61'000), .numbered = true});
  ASSERT_TRUE(oauth("later", provider_.server.url("/ok")));
  app_->clock().advance(2s);
  ASSERT_TRUE(oauth("later", provider_.server.url("/ok")));
  EXPECT_EQ(cloud_.provider_token_fetches("later"), 2);
  EXPECT_EQ(provider_.seen("/ok").back().header("Authorization"), "Bearer t-2");
}

TEST_F(OauthRequestTest, OneRetryAfterA401NoRedirectsAndTheAnswerLimit) {
  cloud_.set_provider_token("svc", {.token = "t", .expires_at = "2099-01-01T00:00:00Z", .numbered = true});
  ASSERT_TRUE(oauth("svc", provider_.server.url("/ok")));
  ASSERT_EQ(cloud_.provider_token_fetches("svc"), 1);
  // 401 twice: the second attempt fetches a fresh token although the first came from the cache.
  auto refused = oauth("svc", provider_.server.url("/401"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That service didn't accept Tessoray's access: connect it again in Connections.");
  EXPECT_EQ(cloud_.provider_token_fetches("svc"), 2);
  auto tried = provider_.seen("/401");
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0].header("Authorization"), "Bearer t-1");
  EXPECT_EQ(tried[1].header("Authorization"), "Bearer t-2");

  auto redirect = oauth("svc", provider_.server.url("/redirect"));
  ASSERT_TRUE(redirect) << redirect.error();
  EXPECT_EQ(redirect->at("status"), 302);
  EXPECT_EQ(redirect->at("ok"), false);
  EXPECT_EQ(provider_.seen("/ok").size(), 1u);

  auto exact = oauth("svc", provider_.server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->at("body").as_string().size(), devices::kOauthAnswerLimit);
  auto& t = *app().state->traffic;
  auto requests = t.requests.load(), received = t.receivedBytes.load();
  auto over = oauth("svc", provider_.server.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer is bigger than 2 MB");
  EXPECT_EQ(t.requests.load(), requests);
  EXPECT_EQ(t.receivedBytes.load(), received);
}

// Google by its own names: unset, the route changes nothing (the name is looked up as always,
// which this test's network namespace can't, and arguments that look like a route are no
// route); set, the request reaches the Google fake under Google's host name, and only with the
// fake's certificate trusted. This program runs with no network beyond loopback.
TEST_F(OauthRequestTest, TheTestRouteIsTakenOnlyFromTheEnvironment) {
  const std::string token = "streamer-google";
  fakes::FakeGoogleApis google(token);
  google.set_values("s", "A1", json::array{json::array{"7"}});
  TempDir dir;
  const auto ca = (dir.path() / "google.pem").string();
  write_text(ca, google.cert_pem());
  cloud_.set_provider_token("google", {.token = token});
  const std::string url = "https://sheets.googleapis.com/v4/spreadsheets/s/values/A1";
  const auto unset = [] {
    ::unsetenv(devices::kOauthConnectToVariable);
    ::unsetenv(devices::kOauthCaFileVariable);
  };
  unset();

  auto plain = oauth("google", url, {{"connect_to", google.connect_to()}, {"resolve", google.connect_to()}, {"ca_file", ca}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "couldn't reach it");
  EXPECT_TRUE(google.requests().empty());

  // The route without the certificate: the system's store doesn't trust the fake.
  ::setenv(devices::kOauthConnectToVariable, google.connect_to().c_str(), 1);
  auto untrusted = oauth("google", url);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "couldn't reach it");
  EXPECT_TRUE(google.requests().empty());

  ::setenv(devices::kOauthCaFileVariable, ca.c_str(), 1);
  auto routed = oauth("google", url);
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(routed->at("status"), 200);
  EXPECT_EQ(routed->at("body"), json::value(google.values_body("s", "A1")));
  ASSERT_EQ(google.requests().size(), 1u);
  auto seen = google.requests()[0];
  EXPECT_EQ(seen.header("Host"), "sheets.googleapis.com");
  EXPECT_EQ(seen.path, "/v4/spreadsheets/s/values/A1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer " + token);

  // A route that can't be taken is no route at all.
  ::setenv(devices::kOauthConnectToVariable, (google.connect_to() + ",example.com:443:127.0.0.1:1").c_str(), 1);
  auto refused = oauth("google", url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "couldn't reach it");

  unset();
  auto after = oauth("google", url);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "couldn't reach it");
  EXPECT_EQ(google.requests().size(), 1u);
}

TEST_F(OauthRequestTest, WhenNoTokenCanBeHadAndOtherRefusals) {
  cloud_.set_provider_token("gone", {.kind = fakes::CloudFake::ProviderToken::Kind::NotFound});
  cloud_.set_provider_token("denied", {.kind = fakes::CloudFake::ProviderToken::Kind::Error, .status = 403,
                                       .message = "That service is paused."});
  cloud_.set_provider_token("bare", {.kind = fakes::CloudFake::ProviderToken::Kind::Bare, .status = 400});
  struct Case {
    std::string op;
    json::object args;
    std::string error;
  } cases[] = {
      {"oauth.request", {{"provider", "gone"}, {"url", provider_.server.url("/ok")}},
       "Connect gone first (Connections in Tessoray)."},
      {"oauth.request", {{"provider", "denied"}, {"url", provider_.server.url("/ok")}}, "That service is paused."},
      {"oauth.request", {{"provider", "bare"}, {"url", provider_.server.url("/ok")}},
       "Tessoray couldn't get access to that service."},
      {"oauth.request", {{"provider", "x"}, {"url", provider_.server.url("/ok")}, {"method", "GE T"}}, "a bad method"},
      {"oauth.request", {{"provider", "x"}, {"url", "http://127.0.0.1:1/"}}, "couldn't reach it"},
      // The lights and Home Assistant are there: with nothing saved or connected, they say so.
      {"lights.set", {{"light", "desk"}}, "No light by that name."},
      {"ha.states", {}, "Home Assistant isn't connected (Devices in Tessoray)."},
      {"midi.send", {{"bytes", json::array{144}}}, "No MIDI output called \"\" (midi.devices() lists them)."},
      {"lights.explode", {}, "That isn't something Tessoray can do."},
      {"Oauth.request", {}, "That isn't something Tessoray can do."},
  };
  for (auto& c : cases) {
    auto r = request(c.op, c.args);
    ASSERT_FALSE(r) << c.op << " " << json::serialize(c.args);
    EXPECT_EQ(r.error(), c.error) << c.op << " " << json::serialize(c.args);
  }
  EXPECT_TRUE(provider_.seen("/ok").empty());

  // Signed out, the cloud's own sentence comes back.
  ASSERT_TRUE(app_->call("auth_logout").ok);
  auto r = oauth("other", provider_.server.url("/ok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "You're signed out. Sign in to continue.");
}

}  // namespace
}  // namespace tessoray::test
