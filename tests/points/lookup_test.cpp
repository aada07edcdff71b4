#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "points/change.hpp"
#include "points/chat.hpp"
#include "points/lookup.hpp"
#include "points/maintenance.hpp"

namespace tessoray::points {
namespace {
using test::Books;
using K = ViewerArg::Kind;

TEST(ResolveViewer, EveryForm) {
  Books b;
  b.points->book.accounts["k-ann"] = {"@Ann", 10, 0, 0, 0};
  b.points->book.accounts["k-ann-rich"] = {"ann", 50, 0, 0, 0};
  b.points->book.accounts["k-zoe"] = {"Zo\u00cb", 5, 0, 0, 0};
  b.points->book.accounts["k-tie-b"] = {"Tie", 5, 0, 0, 0};
  b.points->book.accounts["k-tie-a"] = {"Tie", 5, 0, 0, 0};
  b.viewers->registry["uccy"] = {"UCcy", "Cy", std::nullopt, 1, 100, 1, 1, "", false, false, 0};
  b.viewers->registry["cy-old"] = {"", "@cy", std::nullopt, 1, 50, 1, 1, "", false, false, 0};
  const std::string uc24 = "UCabcdefghijklmnopqrstuv";
  struct Case {
    ViewerArg arg;
    std::string key, name, error;
  } cases[] = {
      {{K::Table, "UCx", "@X", ""}, "ucx", "@X", ""},
      {{K::Table, "", "@@Bo", ""}, "bo", "@@Bo", ""},
      {{K::Table, "UCid", "", ""}, "ucid", "UCid", ""},
      {{K::Table, "", "", ""}, "", "", kNoIdOrName},
      {{K::Table, " ", " @ ", ""}, "", "", kNoIdOrName},
      {{K::Other, "", "", ""}, "", "", kGiveViewer},
      {{K::Text, "", "", "  \t "}, "", "", kGiveViewer},
      // A channel id is taken as it is, with no lookup; one byte more or less is a name.
      {{K::Text, "", "", " " + uc24 + " "}, "ucabcdefghijklmnopqrstuv", uc24, ""},
      {{K::Text, "", "", uc24 + "w"}, "ucabcdefghijklmnopqrstuvw", uc24 + "w", ""},
      {{K::Text, "", "", uc24.substr(0, 23)}, "ucabcdefghijklmnopqrstu", uc24.substr(0, 23), ""},
      // A name: the richest wallet of that name, whatever its "@" and case.
      {{K::Text, "", "", "@Ann"}, "k-ann-rich", "ann", ""},
      {{K::Text, "", "", "  ANN "}, "k-ann-rich", "ann", ""},
      {{K::Text, "", "", "zo\u00eb"}, "k-zoe", "Zo\u00cb", ""},
      {{K::Text, "", "", "tie"}, "k-tie-a", "Tie", ""},
      // Else the viewer of that name seen last.
      {{K::Text, "", "", "@CY"}, "uccy", "Cy", ""},
      // Else a new viewer.
      {{K::Text, "", "", " @Nobody "}, "nobody", "@Nobody", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_viewer(*b.points, *b.viewers, c.arg);
    std::string label = c.arg.id + "|" + c.arg.name + "|" + c.arg.text;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(r->key, c.key) << label;
    EXPECT_EQ(r->name, c.name) << label;
  }
}

live::ChatBatch said(std::string id, std::string name, std::uint64_t ts) {
  live::ChatBatch b;
  b.videoId = "abc";
  live::ChatMessage m;
  m.id = "m" + std::to_string(ts);
  m.streamId = "abc";
  m.ts = ts;
  m.author.id = std::move(id);
  m.author.name = std::move(name);
  b.messages.push_back(std::move(m));
  return b;
}

// A name is found through the books' name index, which every operation of the stores keeps in
// step: new wallets and viewers, renames, two wallets of one name, removals, and a read file.
TEST(ResolveViewer, ByNameThroughTheIndex) {
  Books b;
  {
    PointsFile p;
    p.accounts["k-file"] = {"@FromFile", 3, 0, 0, 0};
    ViewersFile v;
    v.viewers["ucfile"] = {"UCfile", "Filed", std::nullopt, 1, 1, 1, 1, "", false, false, 0};
    std::ofstream(b.points_path()) << points_text(p);
    std::ofstream(b.viewers_path()) << viewers_text(v);
    b.open();
  }
  ASSERT_TRUE(change(*b.points, "k-zed", "@Zed", 10, "r"));
  ASSERT_TRUE(change(*b.points, "k-ann", "@Ann", 10, "r"));
  ASSERT_TRUE(change(*b.points, "k-ann-rich", "ann", 50, "r"));
  ASSERT_TRUE(change(*b.points, "k-ren", "Old", 5, "r"));
  ASSERT_TRUE(change(*b.points, "k-ren", "New", 0, "r"));
  ASSERT_TRUE(change(*b.points, "k-gone", "Gone", 5, "r"));
  ASSERT_TRUE(remove_wallet(*b.points, "k-gone"));
  ASSERT_TRUE(change(*b.points, "k-zo", "Zo\u00cb", 5, "r"));
  registry_pass(*b.viewers, said("UCcy", "Cy", 10));
  registry_pass(*b.viewers, said("UCren", "Before", 10));
  registry_pass(*b.viewers, said("UCren", "After", 20));
  registry_pass(*b.viewers, said("UCleft", "Left", 10));
  ASSERT_TRUE(forget_viewer(*b.viewers, "ucleft"));
  // Lookups below go through the index, not a walk of the book.
  ASSERT_TRUE(b.points->names.covers(b.points->book.accounts));
  ASSERT_TRUE(b.viewers->names.covers(b.viewers->registry));
  struct Case {
    std::string text, key, name;
  } cases[] = {
      {"@Zed", "k-zed", "@Zed"},               // exact
      {"  ZED ", "k-zed", "@Zed"},             // folded
      {"zo\u00eb", "k-zo", "Zo\u00cb"},        // folded beyond ASCII
      {"@ann", "k-ann-rich", "ann"},           // two wallets of one name: the richer
      {"New", "k-ren", "New"},                 // a renamed wallet's new name
      {"Old", "old", "Old"},                   // ... and its old one, now nobody's
      {"Gone", "gone", "Gone"},                // a removed wallet
      {"@fromfile", "k-file", "@FromFile"},    // read from the file
      {"cy", "uccy", "Cy"},                    // a name only the registry knows
      {"filed", "ucfile", "Filed"},            // ... read from its file
      {"after", "ucren", "After"},             // a renamed viewer's new name
      {"Before", "before", "Before"},          // ... and its old one
      {"Left", "left", "Left"},                // a forgotten viewer
      {"@Nobody", "nobody", "@Nobody"},        // none
  };
  for (const auto& c : cases) {
    auto r = resolve_viewer(*b.points, *b.viewers, {K::Text, "", "", c.text});
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->key, c.key) << c.text;
    EXPECT_EQ(r->name, c.name) << c.text;
  }
  // Clearing a book empties its index with it: new entries are found, the old ones are not.
  ASSERT_TRUE(clear_wallets(*b.points, 1));
  ASSERT_TRUE(change(*b.points, "k-late", "Late", 1, "r"));
  ASSERT_TRUE(b.points->names.covers(b.points->book.accounts));
  EXPECT_EQ(resolve_viewer(*b.points, *b.viewers, {K::Text, "", "", "late"})->key, "k-late");
  EXPECT_EQ(resolve_viewer(*b.points, *b.viewers, {K::Text, "", "", "zed"})->key, "zed");
  ASSERT_TRUE(clear_viewers(*b.viewers, 1));
  EXPECT_TRUE(b.viewers->names.covers(b.viewers->registry));
  EXPECT_EQ(resolve_viewer(*b.points, *b.viewers, {K::Text, "", "", "cy"})->key, "cy");
}

TEST(LookupViewer, IdNameWalletThenRegistry) {
  Books b;
  b.points->book.accounts["bob-a"] = {"Bob", 5, 0, 0, 300};
  b.points->book.accounts["bob-b"] = {" @bob ", 7, 0, 0, 300};  // as recent: later key wins
  b.points->book.accounts["uc1"] = {"Stored", 9, 0, 0, 0};
  b.viewers->registry["ucreg"] = {"UCreg", "Reg", std::nullopt, 1, 50, 1, 1, "", false, false, 0};
  b.viewers->registry["zreg"] = {"", "reg", std::nullopt, 1, 50, 1, 1, "", false, false, 0};
  b.viewers->registry["areg"] = {"", "REG", std::nullopt, 1, 10, 1, 1, "", false, false, 0};
  struct Case {
    std::string id, name, key, shown;
    bool known;
  } cases[] = {
      {"", "@Bob", "bob-b", " @bob ", true},
      {" UC1 ", " Page ", "uc1", "Page", true},
      {"UC2", "Page", "uc2", "Page", false},
      {"", "reg", "reg", "reg", true},  // the later key of the two seen last: "zreg" filed under its name
      {"", "@ghost", "ghost", "@ghost", false},
      {"", "  ", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = lookup_viewer(*b.points, *b.viewers, c.id, c.name);
    EXPECT_EQ(r.key, c.key) << c.id << "|" << c.name;
    EXPECT_EQ(r.name, c.shown) << c.id << "|" << c.name;
    EXPECT_EQ(r.known, c.known) << c.id << "|" << c.name;
  }
}

}  // namespace
}  // namespace tessoray::points
