// The cloud request relay: the path check, the provider-token guard, limits and the answer rules.
#include <boost/json.hpp>

#include "account_fixture.hpp"
#include "account/api.hpp"
#include "sys/traffic.hpp"

namespace tessoray::test {
namespace {
namespace json = boost::json;

// Each path is resolved against an origin on its own, with no app or sign-in involved, and the
// result must match in full, so escaping and dot removal are checked along with acceptance.
TEST(ResolvePath, Table) {
  const std::string o = "https://cloud.example";
  // The prefix "/api/v1/" is 8 characters, so 2048 - 8 letters make a path of exactly 2048, the
  // longest accepted. The table then adds one "a" to show that 2049 is refused.
  const std::string long_ok = "/api/v1/" + std::string(2048 - 8, 'a');
  struct Case {
    std::string path;
    std::optional<std::string> url;  // none: refused
  };
  // Dot segments are resolved before the prefix is judged: "/api/v1/x/../../v1/me" ends up inside
  // and passes, while "/api/v1/../v2/me" ends up outside and is refused. Fragments are dropped,
  // and a space or a stray "%" is escaped rather than refused. A semicolon is refused in the path
  // but kept in the query, whereas "%00" is refused in both.
  const Case cases[] = {
      {"/api/v1/", o + "/api/v1/"},
      {"/api/v1/me", o + "/api/v1/me"},
      {"/api/v1/items?q=a b&x=1", o + "/api/v1/items?q=a%20b&x=1"},
      {"/api/v1/caf\xC3\xA9", o + "/api/v1/caf%C3%A9"},
      {"/api/v1/a/../b", o + "/api/v1/b"},
      {"/api/v1/a/./b#frag", o + "/api/v1/a/b"},
      {long_ok, o + long_ok},
      {long_ok + "a", {}},
      {"/api/v1", {}},
      {"/api/v2/me", {}},
      {"api/v1/me", {}},
      {"/api/v1/../v2/me", {}},
      {"/api/v1/../../etc", {}},
      {"/api/v1/x/../../v1/me", o + "/api/v1/me"},
      {"/api/v1/%2e%2e/v2/me", {}},
      {"/api/v1/%2E%2E/%2E%2E/", {}},
      {"/api/v1/a\\b", {}},
      {"/api/v1/a\tb", {}},
      {"/api/v1/a\nb", {}},
      {"/api/v1/a\x7f", {}},
      {"/api/v1/50%", o + "/api/v1/50%25"},
      // Matrix parameters and NULs would let a server route elsewhere than the path checked.
      {"/api/v1/me;a", {}},
      {"/api/v1/me%3Ba", {}},
      {"/api/v1/me%00", {}},
      {"/api/v1/me%00/x", {}},
      {"/api/v1/items?q=%00", {}},
      {"/api/v1/items?q=a;b", o + "/api/v1/items?q=a;b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = api::resolve_path(o, c.path);
    if (c.url) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only if
      // there is one; the dereference in the refused branch relies on the same.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.url);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text(), "That address isn't allowed.");
    }
  }
  EXPECT_EQ(api::resolve_path("http://127.0.0.1:4000", "/api/v1/me").value(), "http://127.0.0.1:4000/api/v1/me");
  // A good path does not make up for an origin that cannot be parsed.
  EXPECT_FALSE(api::resolve_path("not a url", "/api/v1/me"));
}

// Requests go through the app's "api_request" command, so the tests see the reply its caller would
// get. Each test starts signed out with a fresh app and cloud fake, and signs in itself where it
// needs to.
class RelayTest : public AccountTest {
 protected:
  // Without a body argument the "body" key is left out altogether; a JSON null still adds the key,
  // with null as its value.
  Reply relay(const std::string& method, const std::string& path, std::optional<json::value> body = {}) {
    json::object req{{"method", method}, {"path", path}};
    if (body) req["body"] = *body;
    return app_->call("api_request", json::object{{"req", req}});
  }
};

TEST_F(RelayTest, ReachesTheProfileRoute) {
  sign_in();
  auto r = relay("GET", "/api/v1/me");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value.at("status"), 200);
  EXPECT_EQ(r.value.at("body").at("user").at("id"), "u-1");
  // The request names only a method and a path, so the bearer token must have been added on the
  // way out.
  EXPECT_TRUE(cloud_.last_authorization().starts_with("Bearer at-"));
}

TEST_F(RelayTest, ProviderTokenGuard) {
  sign_in();
  // Every spelling here must be refused with the same text as a malformed path, whether the route
  // is hidden by escapes, dot segments, doubled slashes, letter case or a trailing part.
  const std::string refused[] = {
      "/api/v1/oauth/spotify/token",
      "/api/v1/oauth/spotify/token?x=1",
      "/api/v1/oauth/spotify/token///",
      "/api/v1/oauth/spotify/token/?x=1",
      "/api/v1/x/../oauth/p/token",
      "/api/v1/./oauth/p/token",
      "/api/v1/oauth/p/token#frag",
      "/api/v1/oauth/p/tok%65n",
      "/api/v1/oauth%2Fp%2Ftoken",
      "/api/v1/%6fauth/p/token",
      "/api/v1/oauth//p/token",
      // Spellings a server that merges slashes, ignores case or reads matrix parameters
      // would route to the token route.
      "/api/v1//oauth/x/token",
      "/api/v1///oauth/x//token//",
      "/api/v1/OAUTH/x/token",
      "/api/v1/oauth/x/TOKEN",
      "/api/v1/%4FAuth/x/ToKeN",
      "/api/v1/oauth/x/token;a",
      "/api/v1/oauth/x/token%3Ba",
      "/api/v1/oauth/x/token%00",
      "/api/v1/oauth/x/token%00.json",
  };
  for (auto& p : refused) {
    SCOPED_TRACE(p);
    auto r = relay("GET", p);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "That address isn't allowed.");
  }
  // Near misses pass, and the device requests' sender is not guarded.
  for (auto p : {"/api/v1/oauth/spotify/tokens", "/api/v1/oauth/spotify/status"}) {
    auto r = relay("GET", p);
    ASSERT_TRUE(r.ok) << p;
  }
  // This is the very path the relay refused first above; calling api::send directly gets the
  // provider's token.
  auto sent = run(app(), api::send(app(), "GET", "/api/v1/oauth/spotify/token", std::nullopt));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body.at("accessToken"), "provider-access");
}

TEST_F(RelayTest, MethodsAndBodies) {
  sign_in();
  // GET and DELETE are included on purpose: a body is forwarded with them too, not just with the
  // writing methods.
  for (auto m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    auto r = relay(m, "/api/v1/echo", json::parse(R"({"a":[1,2]})"));
    ASSERT_TRUE(r.ok) << m << r.error();
    EXPECT_EQ(r.value.at("body").at("method"), m);
    EXPECT_EQ(r.value.at("body").at("body"), json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(r.value.at("body").at("contentType"), "application/json");
    EXPECT_EQ(r.value.at("body").at("accept"), "application/json");
  }
  // A null body counts as no body, so no content type is sent either.
  auto none = relay("POST", "/api/v1/echo", json::value(nullptr));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value.at("body").at("contentType"), "");
  // Method names are matched by case, so "get" is refused although "GET" passes.
  for (auto m : {"get", "HEAD", "OPTIONS", "CONNECT"}) {
    auto r = relay(m, "/api/v1/echo");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "That kind of request isn't allowed.");
  }
}

TEST_F(RelayTest, BodyLimitIsCheckedBeforeAnyToken) {
  // Signed out: a body over the limit is refused for its size, not for the sign-in.
  auto body_of = [](std::size_t compact_len) { return json::value(std::string(compact_len - 2, 'b')); };
  // The limit applies to the serialised body. A string of n - 2 letters gains two quotes and
  // becomes n bytes, so this one is 524,289 bytes, one over the limit.
  auto big = relay("POST", "/api/v1/echo", body_of(524'289));
  ASSERT_FALSE(big.ok);
  EXPECT_EQ(big.error(), "That request is too large.");
  // Exactly 524,288 bytes passes the size check, so the request gets as far as the missing
  // sign-in.
  auto out = relay("POST", "/api/v1/echo", body_of(524'288));
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error(), kSignedOutText);
  EXPECT_EQ(cloud_.grants("refresh_token"), 0);
  sign_in();
  auto ok = relay("POST", "/api/v1/echo", body_of(524'288));
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_EQ(ok.value.at("body").at("body").get_string().size(), 524'286u);
}

TEST_F(RelayTest, RenewsOnceAfter401) {
  sign_in();
  // Later counts are compared with this baseline, so grants made during start-up or sign-in do not
  // matter.
  int grants = cloud_.grants("refresh_token");
  cloud_.expire_access_tokens();
  auto r = relay("GET", "/api/v1/echo");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value.at("status"), 200);
  EXPECT_EQ(cloud_.grants("refresh_token"), grants + 1);
  // Still 401 after the renewal: passed on as it is, with one renewal only.
  cloud_.set_always_401(true);
  auto again = relay("GET", "/api/v1/echo");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.at("status"), 401);
  // One renewal from the first request plus one from this one; a relay that kept retrying on 401
  // would go higher.
  EXPECT_EQ(cloud_.grants("refresh_token"), grants + 2);
  // A renewal the service refuses signs the user out.
  cloud_.revoke_all_refresh_tokens();
  // The fake still answers 401 here, which is what makes the relay try the renewal that is now
  // refused.
  auto out = relay("GET", "/api/v1/echo");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error(), kSignedOutText);
  EXPECT_EQ(status().kind, AuthStatus::Kind::SignedOut);
}

TEST_F(RelayTest, ServerErrorRule) {
  sign_in();
  struct Case {
    std::string path;
    std::optional<int> status;  // none: the offline text
  };
  // A 5xx answer is passed on only when it carries a specific error code: an empty code,
  // "internal_error" or none at all becomes the offline text. The 4xx answers pass with or without
  // a code.
  const Case cases[] = {
      {"/api/v1/fail/503?code=maintenance", 503},
      {"/api/v1/fail/500?code=quota_exceeded", 500},
      {"/api/v1/fail/502?html=1", {}},
      {"/api/v1/fail/500?code=", {}},
      {"/api/v1/fail/500?code=internal_error", {}},
      {"/api/v1/fail/500", {}},
      {"/api/v1/fail/404?code=missing", 404},
      {"/api/v1/fail/422", 422},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = relay("GET", c.path);
    if (c.status) {
      ASSERT_TRUE(r.ok) << r.error();
      EXPECT_EQ(r.value.at("status"), *c.status);
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error(), kOfflineText);
    }
  }
  auto passed = relay("GET", "/api/v1/fail/503?code=maintenance");
  EXPECT_EQ(passed.value.at("body").at("error").at("code"), "maintenance");
}

TEST_F(RelayTest, EachExchangeThatPassesIsCountedInTheTraffic) {
  sign_in();
  auto& t = *app().state->traffic;
  struct Case {
    std::string method, path;
    std::optional<json::value> body;
    bool counted;
    // Defaults to the member before it, which is already initialised at this point; only the row
    // whose answer is counted yet refused has to override it.
    bool ok = counted;
    std::uint64_t answer = 0;  // the answer's length when the reply holds no body to measure
  } cases[] = {
      {"GET", "/api/v1/text", {}, true},                                  // 500 + 0 out, 500 + 5 in
      {"POST", "/api/v1/echo", json::object{{"a", 1}}, true},             // the compact body's 7 bytes go out
      {"GET", "/api/v1/fail/503?code=maintenance", {}, true},             // passed on: counted
      {"GET", "/api/v1/fail/500", {}, false},                             // the offline text: not counted
      {"GET", "/api/v1/big/8388609", {}, true, false, 8388609},           // refused as too large, still counted
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The counters run on across the rows, so each row is measured as a difference from these
    // snapshots.
    const auto r0 = t.requests.load(), s0 = t.sentBytes.load(), v0 = t.receivedBytes.load();
    auto r = relay(c.method, c.path, c.body);
    EXPECT_EQ(r.ok, c.ok) << r.error();
    EXPECT_EQ(t.requests.load() - r0, c.counted ? 1u : 0u);
    if (!c.counted) continue;
    std::uint64_t body = c.body ? json::serialize(*c.body).size() : 0;
    // Each exchange adds a fixed 500 bytes to the body: {"a":1} is 7 bytes, giving 507 sent, and a
    // request without a body gives 500.
    EXPECT_EQ(t.sentBytes.load() - s0, 500 + body);
    // The explicit length is tested first, so the reply's body is never read for the refused
    // answer. A null body stands for the text route's 5 bytes; other bodies are serialised again
    // to get their length.
    std::uint64_t answer = c.answer ? c.answer
                           : r.value.at("body").is_null() ? 5
                                                          : json::serialize(r.value.at("body")).size();
    EXPECT_EQ(t.receivedBytes.load() - v0, 500 + answer);
  }
}

TEST_F(RelayTest, AnswerBodies) {
  sign_in();
  auto empty = relay("DELETE", "/api/v1/empty");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, json::parse(R"({"status":204,"body":null})"));
  auto text = relay("GET", "/api/v1/text");
  ASSERT_TRUE(text.ok);
  // An answer that yields no JSON body is still a success: the status is kept and the body becomes
  // null.
  EXPECT_EQ(text.value, json::parse(R"({"status":200,"body":null})"));
}

TEST_F(RelayTest, AnswerLimit) {
  sign_in();
  auto at = relay("GET", "/api/v1/big/8388608");
  ASSERT_TRUE(at.ok) << at.error();
  // The limit of 8,388,608 bytes includes the string's two quotes, leaving 8,388,606 characters;
  // one more byte is refused below.
  EXPECT_EQ(at.value.at("body").get_string().size(), 8388606u);
  auto over = relay("GET", "/api/v1/big/8388609");
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.error(), "The answer was larger than expected.");
}

TEST_F(RelayTest, UnreachableServiceIsOffline) {
  sign_in();
  // Having a token in hand before the capture starts leaves the dropped request as the thing under
  // test.
  ASSERT_TRUE(run(app(), auth::access_token(app(), false)));
  testing::internal::CaptureStderr();
  auto r = relay("GET", "/api/v1/drop");
  // The capture ends before the assertions, since a failing ASSERT returns at once and would leave
  // stderr captured.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), kOfflineText);
  // The match is at the start of the captured text, so anything else written to stderr first
  // during the request would fail it.
  EXPECT_TRUE(log.starts_with("[api] request failed: ")) << log;
}

}  // namespace
}  // namespace tessoray::test
