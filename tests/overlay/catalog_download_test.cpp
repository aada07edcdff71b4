// The sound catalogue against the cloud stand-in: a signed-in download lands in the sounds
// folder with its progress events, the bearer token goes to the audio route only, and every
// refusal of the service gives its sentence and leaves nothing behind in the folder.
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "sys/traffic.hpp"

namespace json = boost::json;
namespace tessoray {
namespace {

using Answer = fakes::CloudFake::SoundAnswer;
constexpr std::uint64_t kMaxAudio = 10'485'760;

std::string audio_path(const std::string& id) { return "/api/v1/sounds/" + id + "/audio"; }

class CatalogDownload : public test::AccountTest {
 protected:
  std::filesystem::path sounds() const { return dir_->path() / "sounds"; }

  test::Reply download(const std::string& id, const std::string& sound, const std::string& file) {
    return app_->call("sound_download", json::object{{"id", id}, {"path", audio_path(sound)}, {"file", file}});
  }

  // Every name in the sounds folder, hidden part files included.
  std::set<std::string> folder() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(sounds(), ec)) out.insert(e.path().filename().string());
    return out;
  }

  // The requests the stand-in received from index `from` on.
  std::vector<fakes::Request> requests_since(std::size_t from) {
    auto all = cloud_.server().requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  static std::size_t count_path(const std::vector<fakes::Request>& rs, const std::string& path) {
    return std::ranges::count_if(rs, [&](const fakes::Request& r) { return r.path == path; });
  }

  // The progress payloads for one download id, in arrival order.
  std::vector<json::object> progress(const std::string& id) {
    std::vector<json::object> out;
    for (auto& e : app_->events_named("sounds://progress")) {
      EXPECT_EQ(e.target, "all");
      auto& o = e.payload.as_object();
      if (o.at("id").as_string() == id) out.push_back(o);
    }
    return out;
  }
};

TEST_F(CatalogDownload, StoresTheAudioWithProgressAndTheTokenOnlyOnTheAudioRoute) {
  sign_in();
  auto token = test::run(app(), auth::access_token(app(), false));
  ASSERT_TRUE(token.has_value());
  const std::string wav = fakes::CloudFake::tone_wav();
  auto from = cloud_.server().request_count();
  app_->clear_events();

  auto r = download("cat-1", "tone", "Tone.wav");
  ASSERT_TRUE(r.ok) << r.error();
  auto& entry = r.value.as_object();
  EXPECT_EQ(entry.at("file").as_string(), "Tone.wav");
  EXPECT_EQ(entry.at("bytes").to_number<std::uint64_t>(), wav.size());
  EXPECT_EQ(test::read_text(sounds() / "Tone.wav"), wav);
  EXPECT_EQ(folder(), (std::set<std::string>{"Tone.wav"}));

  // The first event says nothing has arrived, the last that all of it has; the length was
  // announced, so both carry it. Members in the order id, received, total.
  auto p = progress("cat-1");
  ASSERT_GE(p.size(), 2u);
  const json::object first{{"id", "cat-1"}, {"received", 0}, {"total", wav.size()}};
  const json::object last{{"id", "cat-1"}, {"received", wav.size()}, {"total", wav.size()}};
  EXPECT_EQ(json::serialize(p.front()), json::serialize(first));
  EXPECT_EQ(json::serialize(p.back()), json::serialize(last));
  for (std::size_t i = 1; i < p.size(); ++i)
    EXPECT_LE(p[i - 1].at("received").to_number<std::uint64_t>(), p[i].at("received").to_number<std::uint64_t>());

  // One request, to the audio route, carrying the token and asking for audio; nothing else
  // the download sent carries a bearer token.
  auto sent = requests_since(from);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, audio_path("tone"));
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer " + *token);
  EXPECT_EQ(sent[0].header("Accept").value_or(""), "audio/*");

  // The same name again is stored beside the first, never over it; a new id of the same
  // sound is a new download.
  auto again = download("cat-2", "tone", "Tone.wav");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value.at("file").as_string(), "Tone (2).wav");
  EXPECT_EQ(test::read_text(sounds() / "Tone (2).wav"), wav);
  EXPECT_EQ(test::read_text(sounds() / "Tone.wav"), wav);
  EXPECT_EQ(folder(), (std::set<std::string>{"Tone.wav", "Tone (2).wav"}));
  // The id named the events; the first download's id is free again.
  EXPECT_EQ(progress("cat-2").front().at("received").to_number<std::uint64_t>(), 0u);
  auto third = download("cat-1", "tone", "Tone.wav");
  ASSERT_TRUE(third.ok) << third.error();
  EXPECT_EQ(third.value.at("file").as_string(), "Tone (3).wav");
  for (auto& req : requests_since(from))
    if (req.header("Authorization")) { EXPECT_EQ(req.path, audio_path("tone")) << req.target; }
}

TEST_F(CatalogDownload, ProgressGoesOutWhileTheAudioArrivesAndTheExchangeIsCounted) {
  sign_in();
  constexpr std::uint64_t size = 1u << 20;  // sixteen pieces, a moment apart
  cloud_.set_sound_answer("slow", Answer{.kind = Answer::Kind::Large, .bytes = size, .sized = true,
                                         .piece_delay = std::chrono::milliseconds(20)});
  auto& t = *app().state->traffic;
  const auto requests = t.requests.load(), sent = t.sentBytes.load(), received = t.receivedBytes.load();
  app_->clear_events();
  auto reply = app_->start("sound_download", json::object{{"id", "slow"}, {"path", audio_path("slow")}, {"file", "slow.wav"}});
  // Time moves on while the pieces come, so the reports a tenth of a second apart go out.
  for (int i = 0; i < 2000 && !reply->has_value(); ++i) app_->advance(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
  ASSERT_TRUE(reply->has_value());
  ASSERT_TRUE((*reply)->ok) << (*reply)->error();
  auto p = progress("slow");
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.front().at("received").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(p.back().at("received").to_number<std::uint64_t>(), size);
  std::size_t between = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    auto got = p[i].at("received").to_number<std::uint64_t>();
    EXPECT_EQ(p[i].at("total").to_number<std::uint64_t>(), size);
    if (got > 0 && got < size) ++between;
    if (i > 0) { EXPECT_GT(got, p[i - 1].at("received").to_number<std::uint64_t>()); }
  }
  EXPECT_GE(between, 1u) << "no report while the audio was arriving";
  // One exchange: 500 bytes each way besides the audio.
  EXPECT_EQ(t.requests.load() - requests, 1u);
  EXPECT_EQ(t.sentBytes.load() - sent, 500u);
  EXPECT_EQ(t.receivedBytes.load() - received, 500u + size);
}

TEST_F(CatalogDownload, PreviewAnswersTheBytesAndTouchesNoFolder) {
  sign_in();
  auto r = app_->call("sound_preview", json::object{{"path", audio_path("tone")}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_TRUE(r.raw);
  EXPECT_EQ(r.bytes, fakes::CloudFake::tone_wav());
  EXPECT_FALSE(std::filesystem::exists(sounds() / "tone.wav"));
  EXPECT_TRUE(folder().empty());
  EXPECT_TRUE(app_->events_named("sounds://progress").empty());
}

TEST_F(CatalogDownload, FullSizeAudioIsTakenOneByteMoreIsRefused) {
  sign_in();
  cloud_.set_sound_answer("max", Answer{.kind = Answer::Kind::Large, .bytes = kMaxAudio, .sized = true});
  auto r = download("max", "max", "max.mp3");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value.at("bytes").to_number<std::uint64_t>(), kMaxAudio);
  EXPECT_EQ(std::filesystem::file_size(sounds() / "max.mp3"), kMaxAudio);
  auto p = progress("max");
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.back().at("received").to_number<std::uint64_t>(), kMaxAudio);
}

TEST_F(CatalogDownload, RefusalsGiveTheirSentenceAndLeaveNoFile) {
  sign_in();
  const std::string too_large = "That sound's file is too large.";
  const std::string unavailable = "The sound catalog isn't answering right now. Try again in a moment.";
  auto status = [](int s) { return Answer{.kind = Answer::Kind::Status, .status = s}; };
  struct Case {
    std::string sound;
    std::optional<Answer> answer;  // none: the catalogue does not have the sound
    std::string error;
  };
  const std::vector<Case> cases = {
      {"gone", std::nullopt, "That sound isn't available any more."},
      {"s404", status(404), "That sound isn't available any more."},
      {"s403", status(403), kSignedOutText},
      {"s413", status(413), too_large},
      {"s429", status(429), "You're getting sounds too quickly. Wait a minute and try again."},
      {"s500", status(500), unavailable},
      {"s503", status(503), unavailable},
      {"s599", status(599), unavailable},
      {"s418", status(418), "The download didn't work (the website answered 418)."},
      {"s204", status(204), "The download didn't work (the website answered 204)."},
      {"announced", Answer{.kind = Answer::Kind::Large, .bytes = kMaxAudio + 1, .sized = true}, too_large},
      {"unannounced", Answer{.kind = Answer::Kind::Large, .bytes = kMaxAudio + 1, .sized = false}, too_large},
      {"empty", Answer{.kind = Answer::Kind::Empty}, "The sound came through empty."},
      {"dropped", Answer{.kind = Answer::Kind::Drop}, kOfflineText},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sound);
    if (c.answer) cloud_.set_sound_answer(c.sound, *c.answer);
    auto from = cloud_.server().request_count();
    auto r = download("id-" + c.sound, c.sound, c.sound + ".wav");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(folder().empty()) << *folder().begin();
    // One request each: only a 401 is asked again. A connection closed without an answer
    // may be tried once more by the HTTP client itself when it was a reused one.
    auto asked = count_path(requests_since(from), audio_path(c.sound));
    if (c.answer && c.answer->kind == Answer::Kind::Drop) EXPECT_TRUE(asked == 1u || asked == 2u) << asked;
    else EXPECT_EQ(asked, 1u);
  }
  // Every failed download let go of its id.
  for (auto& c : cases) {
    auto r = download("id-" + c.sound, "tone", c.sound + ".wav");
    EXPECT_TRUE(r.ok) << c.sound << ": " << r.error();
  }
}

TEST_F(CatalogDownload, OneIdDownloadsOnceAtATime) {
  sign_in();
  cloud_.put_sound("slow", fakes::CloudFake::tone_wav());
  cloud_.set_sound_answer("slow", Answer{.kind = Answer::Kind::Hold});
  auto audio = audio_path("slow");
  auto from = cloud_.server().request_count();
  auto held = app_->start("sound_download", json::object{{"id", "same"}, {"path", audio}, {"file", "slow.wav"}});
  ASSERT_TRUE(app_->wait_for([&] { return count_path(requests_since(from), audio) == 1; }));
  // While it waits for the service: the same id is refused, another id goes through.
  EXPECT_EQ(download("same", "tone", "other.wav").error(), "That sound is already being downloaded.");
  auto other = download("different", "tone", "other.wav");
  ASSERT_TRUE(other.ok) << other.error();
  EXPECT_FALSE(app_->wait_for([&] { return held->has_value(); }, std::chrono::milliseconds(0)));
  // The connection breaks: the client may ask once more on its own, which the stand-in now
  // answers; either way the download has ended and its id is free.
  cloud_.server().drop_all();
  ASSERT_TRUE(app_->wait_for([&] { return held->has_value(); }));
  if ((*held)->ok) EXPECT_EQ(test::read_text(sounds() / "slow.wav"), fakes::CloudFake::tone_wav());
  else EXPECT_EQ((*held)->error(), kOfflineText);
  EXPECT_FALSE(std::filesystem::exists(sounds() / ".slow.wav.part"));
  auto again = download("same", "tone", "again.wav");
  EXPECT_TRUE(again.ok) << again.error();
}

TEST_F(CatalogDownload, ARefusedTokenIsRefreshedOnceThenSignedOut) {
  sign_in();
  // A token the service stopped taking: refreshed once, and the second answer counts.
  cloud_.expire_access_tokens();
  auto refreshes = cloud_.grants("refresh_token");
  auto from = cloud_.server().request_count();
  auto r = download("retry", "tone", "retry.wav");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(cloud_.grants("refresh_token"), refreshes + 1);
  auto sent = requests_since(from);
  EXPECT_EQ(count_path(sent, audio_path("tone")), 2u);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent.front().header("Authorization"), sent.back().header("Authorization"));
  EXPECT_EQ(test::read_text(sounds() / "retry.wav"), fakes::CloudFake::tone_wav());

  // Refused twice: signed out after exactly two attempts, and nothing stored.
  cloud_.set_always_401(true);
  from = cloud_.server().request_count();
  auto refused = download("refused", "tone", "refused.wav");
  EXPECT_EQ(refused.error(), kSignedOutText);
  EXPECT_EQ(count_path(requests_since(from), audio_path("tone")), 2u);
  EXPECT_FALSE(std::filesystem::exists(sounds() / "refused.wav"));
  EXPECT_TRUE(progress("refused").empty());
}

TEST_F(CatalogDownload, NoTokenLeavesWhenSignedOutOrForAnAddressThatDecodesElsewhere) {
  // Signed out: the account's sentence, and the service hears nothing.
  auto from = cloud_.server().request_count();
  auto out = download("x", "tone", "x.wav");
  EXPECT_EQ(out.error(), kSignedOutText);
  EXPECT_EQ(count_path(requests_since(from), audio_path("tone")), 0u);

  sign_in();
  from = cloud_.server().request_count();
  for (std::string sound : {"%2e%2e", "%2E%2E%2Fme", "a%2Fb"}) {
    auto r = download("y", sound, "y.wav");
    EXPECT_EQ(r.error(), "That address isn't allowed.") << sound;
  }
  EXPECT_TRUE(requests_since(from).empty());
  EXPECT_FALSE(std::filesystem::exists(sounds() / "y.wav"));
}

}  // namespace
}  // namespace tessoray
