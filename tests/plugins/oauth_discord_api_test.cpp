// The oauth, discord and donations.recent functions: what goes to the pages or the device queue,
// the checks and refusals before anything leaves, the streamer's yes that opens a service for
// the run, and the address rule that keeps the streamer's token on the provider's own API.
#include "devices/requests.hpp"
#include "harness.hpp"

namespace tessoray::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Two ways out are watched here: discord and oauth.connect or oauth.status calls go to the pages
// and show up in calls(), while oauth.request goes to the device queue and is collected with
// take_held.
class ServiceTables : public ::testing::Test {
 protected:
  PluginHarness h;
  void SetUp() override {
    // Set before the plugin starts, so that requests stay with the platform until a test takes and
    // answers them.
    h.platform->hold_requests(true);
    // The global answers table is where the callbacks in these tests leave what they heard, to be
    // read back later with eval.
    h.start_main("answers = {}", json::object{{"permissions", json::array{"oauth", "discord", "donations"}}});
    ASSERT_TRUE(h.wait_loaded());
  }
  // The call is wrapped in a Lua function, so here it is written as an ordinary statement with its
  // parentheses.
  std::string error_of(const std::string& call) { return h.eval("select(2, pcall(function() " + call + " end))"); }
  // The extra parentheses cut pcall's results down to the status. The call really runs, so one
  // that passes also leaves its request queued and counts towards the rate limit.
  bool passes(const std::string& call) { return h.eval("(pcall(function() " + call + " end))") == "true"; }
  // Reading doesn't empty this list: it grows through the whole test, so an index stays valid and
  // back() is the latest call.
  std::vector<json::object> calls() { return h.app_calls(); }
  // Plays the pages' part: the id and run are copied from the recorded call so the result reaches
  // that call's callback. A result is either a JSON value or an unexpected string, which the
  // callback gets as its second argument.
  void answer(const json::object& call, plugins::Outcome result) {
    h.run->send(plugins::msg::Callback{std::move(result), call.at("id").to_number<std::uint64_t>(),
                                       call.at("run").to_number<std::uint64_t>()});
    h.advance(10ms);
  }
  // Lets the plugin use the provider, as the streamer's yes does.
  void allow(const std::string& provider) {
    auto before = calls().size();
    h.eval("oauth.connect('" + provider + "')");
    auto c = calls();
    // A fatal failure in a helper returns from the helper alone, so the test that called allow
    // would go on without the provider opened.
    ASSERT_EQ(c.size(), before + 1);
    answer(c.back(), json::value(json::object{{"provider", provider}, {"account", "me"}}));
  }
};

TEST_F(ServiceTables, DiscordSendShapesChannelAndMessage) {
  struct Case {
    const char* lua;
    json::value args;
  };
  // The channel is trimmed first and then loses its leading # signs: '  ###general ' becomes
  // '###general' and then 'general'. Because of that order the space in '# spaced' stays. Names
  // are cut to 100 characters. A plain text sends no embed key, while a table sends both keys,
  // with null for the one not given; an empty content in a table is accepted.
  const Case cases[] = {
      {"discord.send('  ###general ', 'hello')", {{"channel", "general"}, {"text", "hello"}}},
      {"discord.send('# spaced', 'x')", {{"channel", " spaced"}, {"text", "x"}}},
      {"discord.send('c', string.rep('a', 2000))", {{"channel", "c"}, {"text", std::string(2000, 'a')}}},
      {"discord.send('c', {content = ''})", {{"channel", "c"}, {"text", ""}, {"embed", nullptr}}},
      {"discord.send('c', {embed = {title = 'T'}})", {{"channel", "c"}, {"text", nullptr}, {"embed", {{"title", "T"}}}}},
      {"discord.send(string.rep('z', 120), 'x')", {{"channel", std::string(100, 'z')}, {"text", "x"}}},
  };
  for (const auto& c : cases) h.eval(c.lua);
  auto sent = calls();
  // Fatal because the loop below uses the same index for cases and sent.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].at("kind"), "discord.send") << cases[i].lua;
    EXPECT_EQ(sent[i].at("args"), cases[i].args) << cases[i].lua;
  }
  // '###' has nothing left once its signs are gone, so it gets the usage text like a wrong type. A
  // plain text of spaces counts as empty, and 2001 characters is one past the limit in either
  // form, though the two forms have different messages.
  const std::pair<const char*, const char*> refused[] = {
      {"discord.send('###', 'x')", "discord.send(channel, text or { content, embed }, [callback])"},
      {"discord.send('c', 5)", "discord.send(channel, text or { content, embed }, [callback])"},
      {"discord.send('c')", "discord.send(channel, text or { content, embed }, [callback])"},
      {"discord.send('c', '   ')", "a Discord message is 1 to 2000 characters"},
      {"discord.send('c', string.rep('a', 2001))", "a Discord message is 1 to 2000 characters"},
      {"discord.send('c', {content = string.rep('a', 2001)})", "a Discord message is up to 2000 characters"},
      {"discord.send('c', {})", "give content, an embed, or both"},
  };
  for (const auto& [lua, message] : refused) EXPECT_EQ(error_of(lua), message) << lua;
  EXPECT_EQ(calls().size(), std::size(cases)) << "nothing refused reached the pages";
}

TEST_F(ServiceTables, DiscordRateWindowAndAnswers) {
  // Fills the window: ten messages are accepted and the eleventh is refused.
  for (int i = 0; i < 10; ++i) h.eval("discord.send('c', 'm" + std::to_string(i) + "')");
  EXPECT_EQ(error_of("discord.send('c', 'eleventh')"), "too many Discord messages: wait a moment");
  // Moves past the window so that sending works again.
  h.clock.advance(61s);
  h.eval("discord.send('c', 'later', function(v, e) answers.sent = v and v.id or e end)");
  h.eval("discord.channels(function(v, e) answers.guild = v and v.guild.name or e end)");
  auto c = calls();
  // Ten messages, the later one and the channels request: 12. The refused eleventh isn't among
  // them, so c[10] is 'later' and c[11] is discord.channels.
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[11].at("kind"), "discord.channels");
  EXPECT_EQ(c[11].at("args"), json::object{});
  answer(c[10], json::value(json::object{{"id", "m-1"}}));
  // The error text must reach the callback word for word as its second argument.
  answer(c[11], std::unexpected(std::string("Connect Discord first.")));
  EXPECT_EQ(h.eval("answers.sent"), "m-1");
  EXPECT_EQ(h.eval("answers.guild"), "Connect Discord first.");
  EXPECT_NE(error_of("discord.channels()"), "") << "the callback is required";
}

TEST_F(ServiceTables, OauthConnectArgumentsAndTheRunsYes) {
  // The accepted shapes of the arguments: options with a callback, nil options with a callback, a
  // callback in the place of the options, and options alone.
  h.eval("oauth.connect('google', {scopes = {'a', 'b'}}, function(v, e) answers.connected = v and v.account or e end)");
  h.eval("oauth.connect('spotify', nil, function() end)");
  h.eval("oauth.connect('spotify', function() end)");
  // Left open on purpose, ending in a comma, so that it can be closed as it is for ten scopes or
  // with one more for eleven. Ten scopes of 80 characters are the largest list that passes; eleven
  // scopes, or one of 81 characters, are refused below.
  std::string ten = "{";
  for (int i = 0; i < 10; ++i) ten += "string.rep('s', 80),";
  h.eval("oauth.connect('spotify', {scopes = " + ten + "}})");
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  // The parentheses around the value are needed: the preprocessor splits macro arguments at commas
  // inside braces, but not at those inside parentheses.
  EXPECT_EQ(c[0].at("args"), (json::value{{"provider", "google"}, {"scopes", {"a", "b"}}}));
  // Missing options are sent as an empty scopes array, not as null.
  EXPECT_EQ(c[1].at("args"), (json::value{{"provider", "spotify"}, {"scopes", json::array{}}}));
  EXPECT_EQ(c[3].at("args").at("scopes").as_array().size(), 10u);
  const std::pair<std::string, const char*> refused[] = {
      {"oauth.connect('twitch')", "\"twitch\" isn't a service Tessoray connects: spotify or google"},
      {"oauth.connect('Google')", "\"Google\" isn't a service Tessoray connects: spotify or google"},
      {"oauth.connect('google', function() end, function() end)", "expected (options, [callback])"},
      {"oauth.connect('google', 5)", "expected (options, [callback])"},
      {"oauth.connect('google', {scopes = " + ten + "'x'}})", "scopes is a short list of the service's permissions"},
      {"oauth.connect('google', {scopes = {''}})", "scopes is a short list of the service's permissions"},
      {"oauth.connect('google', {scopes = {string.rep('s', 81)}})", "scopes is a short list of the service's permissions"},
  };
  for (const auto& [lua, message] : refused) EXPECT_EQ(error_of(lua), message) << lua;

  // The same request is tried three times: before any answer, after a no and after a yes. Since
  // its text doesn't change, the difference in outcome comes from the streamer's answer alone.
  const std::string sheet = "oauth.request('google', {url = 'https://sheets.googleapis.com/v4/x'}, print)";
  EXPECT_EQ(error_of(sheet), "call oauth.connect(\"google\") first (the streamer says yes once)");
  // Answers the first google connect; its callback hears the refusal, and the service stays
  // closed.
  answer(c[0], std::unexpected(std::string("The streamer said no.")));
  EXPECT_EQ(h.eval("answers.connected"), "The streamer said no.");
  EXPECT_EQ(error_of(sheet), "call oauth.connect(\"google\") first (the streamer says yes once)")
      << "a refusal opens nothing";
  // A no isn't final: the plugin may ask again, and this later yes counts.
  h.eval("oauth.connect('google', function(v, e) answers.connected = v and v.account or e end)");
  answer(calls().back(), json::value(json::object{{"provider", "google"}, {"account", "me@example.com"}}));
  EXPECT_EQ(h.eval("answers.connected"), "me@example.com") << "the plugin's callback hears the same answer";
  EXPECT_TRUE(passes(sheet)) << "the yes opens the service for the run";
  // A yes holds for its own provider. Spotify was asked for three times above but not answered,
  // and asking alone opens nothing.
  EXPECT_EQ(error_of("oauth.request('spotify', {url = 'https://api.spotify.com/v1/me'}, print)"),
            "call oauth.connect(\"spotify\") first (the streamer says yes once)");
  // status passes the name on as given, where connect refuses a provider it doesn't know.
  h.eval("oauth.status('whatever', function() end)");
  EXPECT_EQ(calls().back().at("args"), (json::value{{"provider", "whatever"}}));
}

TEST_F(ServiceTables, OauthRequestAddresses) {
  // Both providers are opened first, otherwise each request would stop at the call to connect and
  // its address would not be looked at.
  allow("google");
  allow("spotify");
  const std::string hosts = "google requests go to https://sheets.googleapis.com or https://www.googleapis.com";
  const std::string google_paths = "Google requests go to Sheets, Calendar or Drive";
  struct Case {
    const char* provider;
    const char* url;
    std::string refusal;  // empty: queued
  };
  // The host is compared without regard to case, and :443 is accepted as the default port of
  // https. Any path passes on the sheets host, while the www host is held to calendar, drive and
  // upload/drive. Two dots anywhere in the path are refused, even in a..b where they are no parent
  // step, and so are their escaped forms in either case. An escaped slash doesn't end the first
  // segment: drive%2Fgmail isn't taken for drive.
  const Case cases[] = {
      {"google", "https://sheets.googleapis.com/v4/spreadsheets/x/values/A1", ""},
      {"google", "https://sheets.googleapis.com/anything/at/all", ""},
      {"google", "https://www.googleapis.com/calendar/v3/calendars/primary/events", ""},
      {"google", "https://WWW.GoogleAPIs.com/drive/v3/files", ""},
      {"google", "https://www.googleapis.com/upload/drive/v3/files?uploadType=media", ""},
      {"google", "https://www.googleapis.com:443/drive/v3/files", ""},
      {"google", "https://www.googleapis.com/gmail/v1/users/me/messages", google_paths},
      {"google", "https://www.googleapis.com/drive/../gmail/v1/users/me", google_paths},
      {"google", "https://www.googleapis.com/drive/a..b", google_paths},
      {"google", "https://www.googleapis.com/drive/%2e%2e/gmail/v1/users/me", google_paths},
      {"google", "https://www.googleapis.com/drive/%2E%2E/gmail/v1/users/me", google_paths},
      {"google", "https://www.googleapis.com/drive%2f..%2fgmail/v1", google_paths},
      {"google", "https://www.googleapis.com/drive%2Fgmail/v1/users/me", google_paths},
      {"google", "https://www.googleapis.com/drive/v3/%2e%2e%2f%2e%2e%2fgmail", google_paths},
      {"google", "https://www.googleapis.com/%64rive/../gmail", google_paths},
      {"google", "http://www.googleapis.com/drive/v3/files", hosts},
      {"google", "https://user@www.googleapis.com/drive/v3/files", hosts},
      {"google", "https://www.googleapis.com:8443/drive/v3/files", hosts},
      {"google", "https://gmail.googleapis.com/gmail/v1/users/me", hosts},
      {"spotify", "https://api.spotify.com/v1/me/player", ""},
      {"spotify", "https://accounts.spotify.com/api/token", "spotify requests go to https://api.spotify.com"},
      {"spotify", "not a url", "that isn't a web address"},
  };
  for (const auto& c : cases) {
    std::string lua = std::string("oauth.request('") + c.provider + "', {url = '" + c.url + "'}, print)";
    if (c.refusal.empty()) {
      // The message is evaluated only when the check fails. That matters because error_of runs the
      // call again and would queue a second request.
      EXPECT_TRUE(passes(lua)) << c.url << ": " << error_of(lua);
    } else {
      EXPECT_EQ(error_of(lua), c.refusal) << c.url;
    }
  }
  EXPECT_EQ(error_of("oauth.request('spotify', {}, print)"), "a request needs a url");
  // The rule itself, as the function applies it.
  const auto* google = devices::oauth_provider("google");
  // Fatal because the pointer is dereferenced in the next two checks.
  ASSERT_NE(google, nullptr);
  EXPECT_FALSE(devices::check_oauth_url(*google, "https://www.googleapis.com/drive/%2e%2e/gmail/v1"));
  EXPECT_TRUE(devices::check_oauth_url(*google, "https://www.googleapis.com/drive/v3/files"));
}

TEST_F(ServiceTables, OauthRequestMethodAndBody) {
  allow("spotify");
  // Empties the queue so that the indexes below start at this test's first request.
  h.platform->take_held();
  const std::string url = "https://api.spotify.com/v1/me";
  // The method may be written in lower case and is sent in upper case.
  h.eval("oauth.request('spotify', {url = '" + url + "', method = 'patch', json = {a = 1}}, print)");
  h.eval("oauth.request('spotify', {url = '" + url + "', body = 'raw'}, print)");
  h.eval("oauth.request('spotify', {url = '" + url + "'}, print)");
  auto held = h.platform->take_held();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].name, "oauth.request");
  // The body is wrapped under a key that tells its kind, json for a table and text for a raw
  // string, and is null when there is none. The whole object is compared, so an extra key would
  // fail the test.
  EXPECT_EQ(held[0].args, (json::value{{"provider", "spotify"}, {"url", url}, {"method", "PATCH"}, {"body", {{"json", {{"a", 1}}}}}}));
  EXPECT_EQ(held[1].args.at("body"), (json::value{{"text", "raw"}}));
  EXPECT_EQ(held[2].args.at("method"), "GET");
  EXPECT_EQ(held[2].args.at("body"), nullptr);
  // Gives each request its answer, since holding leaves them waiting otherwise.
  for (auto& x : held) x.reply(nullptr);
  EXPECT_EQ(error_of("oauth.request('spotify', {url = '" + url + "', method = 'HEAD'}, print)"),
            "method is GET, POST, PUT, PATCH or DELETE");
  // {"text":"…"} is 11 bytes around the text.
  const std::size_t room = 262'144 - 11;
  EXPECT_TRUE(passes("oauth.request('spotify', {url = '" + url + "', body = string.rep('b', " + std::to_string(room) +
                     ")}, print)"));
  EXPECT_EQ(error_of("oauth.request('spotify', {url = '" + url + "', body = string.rep('b', " +
                     std::to_string(room + 1) + ")}, print)"),
            "a request's body is up to 256 KB");
  for (auto& x : h.platform->take_held()) x.reply(nullptr);
  // Three requests, the one with the largest body and these 26 make 30 accepted; the next one is
  // refused.
  for (int i = 0; i < 26; ++i) h.eval("oauth.request('spotify', {url = '" + url + "'}, print)");
  EXPECT_EQ(error_of("oauth.request('spotify', {url = '" + url + "'}, print)"), "too many requests: wait a moment");
  for (auto& x : h.platform->take_held()) x.reply(nullptr);
}

// The route to a provider is the program's alone: a plugin has no way to the environment it
// comes from, and whatever else its request table says (a route, a host, a certificate) never
// leaves the plugin's thread.
TEST_F(ServiceTables, OauthRequestCarriesNoRouteOfThePlugins) {
  allow("google");
  h.platform->take_held();
  // These names don't exist in the plugin's Lua at all, so there is nothing to call that could
  // read or change the environment, start a program or load a module.
  EXPECT_EQ(h.eval("tostring(os.getenv) .. ' ' .. tostring(os.setenv) .. ' ' .. tostring(os.execute) .. ' ' .. tostring(package)"),
            "nil nil nil nil");
  const std::string url = "https://sheets.googleapis.com/v4/spreadsheets/x/values/A1";
  h.eval("oauth.request('google', {url = '" + url + "', connect_to = 'sheets.googleapis.com:443:127.0.0.1:8443', "
         "resolve = 'sheets.googleapis.com:443:127.0.0.1', ca_file = '/tmp/ca.pem', headers = {Host = 'evil.example'}, "
         "TESSORAY_OAUTH_CONNECT_TO = 'x'}, print)");
  auto held = h.platform->take_held();
  ASSERT_EQ(held.size(), 1u);
  // Compared as a whole: the four known keys are picked out of the plugin's table and the rest is
  // dropped without an error. A new key passed through by mistake would fail here.
  EXPECT_EQ(held[0].args, (json::value{{"provider", "google"}, {"url", url}, {"method", "GET"}, {"body", nullptr}}));
  for (auto& x : held) x.reply(nullptr);
  // The address itself can't name a place of its own: no other port, no loopback.
  for (const char* other : {"https://sheets.googleapis.com:8443/v4/x", "https://127.0.0.1/v4/x",
                            "https://sheets.googleapis.com.127.0.0.1.nip.io/v4/x"})
    EXPECT_EQ(error_of(std::string("oauth.request('google', {url = '") + other + "'}, print)"),
              "google requests go to https://sheets.googleapis.com or https://www.googleapis.com")
        << other;
}

TEST_F(ServiceTables, DonationsRecentTakesTheNewest) {
  // More than the cap of 50. The function takes from the front of the mirrored list, so the second
  // of recent(2) has id 1.
  json::array tips;
  for (int i = 0; i < 60; ++i) tips.push_back(json::object{{"source", "streamlabs"}, {"id", std::to_string(i)}});
  h.platform->set_app_data("donations", tips);
  const std::pair<const char*, const char*> cases[] = {
      {"#donations.recent()", "10"},   {"#donations.recent(0)", "1"},  {"#donations.recent(-5)", "1"},
      {"#donations.recent(100)", "50"}, {"#donations.recent(3)", "3"}, {"donations.recent(2)[2].id", "1"},
  };
  for (const auto& [lua, count] : cases) EXPECT_EQ(h.eval(lua), count) << lua;
  // A fraction is refused, while whole numbers out of range are moved to 1 or 50.
  EXPECT_NE(error_of("donations.recent(2.5)").find("bad argument #1"), std::string::npos);
  // Mirrored data of another shape counts as no donations, so a plugin still gets a table it can
  // take the length of.
  h.platform->set_app_data("donations", json::object{{"not", "a list"}});
  EXPECT_EQ(h.eval("#donations.recent()"), "0");
}

TEST(ServicePermissions, EachNeedsItsOwn) {
  PluginHarness h;
  h.start_main("");
  ASSERT_TRUE(h.wait_loaded());
  // The two functions that answer later are given a callback, so a missing argument can't be the
  // reason for the error.
  for (const char* call : {"discord.channels(print)", "oauth.status('google', print)", "donations.recent()"})
    EXPECT_NE(h.eval(std::string("select(2, pcall(function() return ") + call + " end))"), "nil") << call;
}

}  // namespace
}  // namespace tessoray::test
