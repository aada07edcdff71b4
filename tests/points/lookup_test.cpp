#include <gtest/gtest.h>

#include "fixture.hpp"
#include "points/lookup.hpp"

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
