// Viewer decorations inside the whole core: viewers resolved on the app's books, one "decor"
// surface per plugin holding all of its viewers, the checks and the limit of 2000.
#include "plugins/runtime/ui_surfaces.hpp"
#include "powers_fixture.hpp"

namespace tessoray::test {
namespace {

namespace json = boost::json;

class Decorations : public ::testing::Test {
 protected:
  std::optional<plugins::ui::UiSurface> decor(const std::string& plugin) {
    return w.manager().surfaces()->get_surface(plugin, "decor");
  }
  json::object users(const std::string& plugin) {
    auto s = decor(plugin);
    if (!s) return {};
    EXPECT_EQ(s->tree.at("type"), "decor");
    EXPECT_EQ(s->meta, json::parse(R"({"pluginName":"Plugin )" + plugin + R"("})"));
    return s->tree.at("users").as_object();
  }
  PoweredApp w{{{"badges", {"ui.app"}, ""}, {"colours", {"ui.app"}, ""}}};
};

TEST_F(Decorations, BadgesAndColoursBesideViewers) {
  w.eval("badges", "chats.decorate('ana', {badge = '  VIP  '})");
  auto u = users("badges");
  ASSERT_EQ(u.size(), 1u);
  const std::string ana = u.begin()->key();
  EXPECT_EQ(u.at(ana), json::parse(R"({"badge":"VIP","color":null,"title":null})"));
  // The same viewer again replaces the decoration.
  w.eval("badges", "chats.decorate('ana', {badge = string.rep('b', 20), color = '#12abEF', title = string.rep('t', 90)})");
  EXPECT_EQ(users("badges").at(ana), json::value(json::object{{"badge", std::string(12, 'b')},
                                                               {"color", "#12abEF"},
                                                               {"title", std::string(80, 't')}}));
  w.eval("badges", "chats.decorate('ana', {badge = '   ', color = '#000000'})");
  EXPECT_EQ(users("badges").at(ana).at("badge"), "");

  const std::string colour = "a badge's colour is \"#rrggbb\"";
  for (auto c : {"'#12abe'", "'12abef0'", "'#12abeg'", "'#12ab\\u{E9}f'"})
    EXPECT_EQ(w.raised("badges", std::string("chats.decorate, 'bo', {badge = 'x', color = ") + c + "}"), colour) << c;
  const std::string needs = "chats.decorate needs a badge (up to 12 characters) or a colour";
  EXPECT_EQ(w.raised("badges", "chats.decorate, 'bo', {badge = '   '}"), needs);
  EXPECT_EQ(w.raised("badges", "chats.decorate, 'bo', {badge = 5}"), needs);
  EXPECT_EQ(users("badges").size(), 1u);

  // Another plugin's decoration of the same viewer is its own surface.
  w.eval("colours", "chats.decorate('ana', {color = '#ff0000'})");
  EXPECT_EQ(users("colours").at(ana), json::parse(R"({"badge":null,"color":"#ff0000","title":null})"));
  EXPECT_EQ(users("badges").size(), 1u);

  EXPECT_EQ(w.eval("badges", "chats.undecorate('nobody')"), "false");
  EXPECT_EQ(w.eval("badges", "chats.undecorate('ana')"), "true");
  EXPECT_FALSE(decor("badges"));
  EXPECT_TRUE(decor("colours"));
}

TEST_F(Decorations, TwoThousandViewers) {
  // In ten console lines of 200: every decoration redraws the plugin's whole set, so one line
  // of 2000 outlasts the console's wait in a sanitizer build.
  for (int from = 1; from <= 2000; from += 200)
    w.eval("badges", "for i = " + std::to_string(from) + ", " + std::to_string(from + 199) +
                         " do chats.decorate('viewer' .. i, {badge = tostring(i)}) end");
  EXPECT_EQ(users("badges").size(), 2000u);
  EXPECT_EQ(w.raised("badges", "chats.decorate, 'viewer2001', {badge = 'x'}"), "a plugin may decorate up to 2000 viewers");
  w.eval("badges", "chats.decorate('viewer7', {badge = 'again'})");
  EXPECT_EQ(w.eval("badges", "chats.undecorate('viewer1')"), "true");
  w.eval("badges", "chats.decorate('viewer2001', {badge = 'x'})");
  EXPECT_EQ(users("badges").size(), 2000u);
}

}  // namespace
}  // namespace tessoray::test
