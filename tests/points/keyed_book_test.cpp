// The books' index by key against a plain ordered map driven through the same changes: every
// key finds exactly what the map holds after every change, and the entries keep their order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "points/keyed_book.hpp"

namespace tessoray::points {
namespace {

using Book = KeyedBook<int>;
using Model = std::map<std::string, int>;

void expect_same(const Book& book, const Model& model, const std::vector<std::string>& keys, const std::string& when) {
  ASSERT_EQ(book.size(), model.size()) << when;
  ASSERT_TRUE(std::equal(book.begin(), book.end(), model.begin(), model.end())) << when;
  for (const auto& k : keys) {
    auto it = book.find(k);
    auto m = model.find(k);
    if (m == model.end()) {
      ASSERT_TRUE(it == book.end()) << when << ": " << k << " found after it went";
    } else {
      ASSERT_TRUE(it != book.end()) << when << ": " << k << " lost";
      ASSERT_EQ(it->first, k) << when;
      ASSERT_EQ(it->second, m->second) << when << ": " << k;
    }
  }
}

// Random filings, overwrites and erasures over a few key spaces: a small one keeps the table
// near its smallest size, where probes wrap around its end and erasures shift entries back
// over the wrap; a larger one makes it grow and fill up between growths.
TEST(KeyedBook, EveryChangeKeepsTheIndexInStepWithTheEntries) {
  struct Case {
    std::size_t key_space;
    int steps;
    unsigned seed;
  } cases[] = {{12, 4000, 1}, {40, 6000, 2}, {300, 20000, 3}, {3000, 30000, 4}};
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.key_space; ++i) keys.push_back("UC" + std::to_string(i * 7919 % 100003));
    std::mt19937 rng(c.seed);
    Book book;
    Model model;
    for (int step = 0; step < c.steps; ++step) {
      const auto& k = keys[rng() % keys.size()];
      const int v = static_cast<int>(rng() % 1000);
      switch (rng() % 8) {
        case 0:
        case 1: {
          auto [it, fresh] = book.try_emplace(k, v);
          EXPECT_EQ(fresh, model.try_emplace(k, v).second);
          EXPECT_EQ(it->first, k);
          break;
        }
        case 2: book[k] = v, model[k] = v; break;
        case 3: book.insert_or_assign(k, v), model.insert_or_assign(k, v); break;
        case 4:
        case 5: EXPECT_EQ(book.erase(k), model.erase(k)); break;
        case 6:
          if (auto it = book.find(k); it != book.end()) {
            book.erase(it);
            model.erase(k);
          }
          break;
        case 7:
          if (rng() % 50 == 0) book.clear(), model.clear();
          break;
      }
      if (c.key_space < 100 || step % 97 == 0)
        expect_same(book, model, keys, "case " + std::to_string(c.key_space) + ", step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
}

// Copies index their own entries; a move hands the index over and leaves an empty book.
TEST(KeyedBook, CopiesAndMovesFindTheirOwnEntries) {
  std::vector<std::string> keys;
  Model model;
  Book book;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("k" + std::to_string(i));
    book[keys.back()] = i;
    model[keys.back()] = i;
  }
  Book copy = book;
  copy["k1"] = -1;
  copy.erase("k2");
  expect_same(book, model, keys, "the original after its copy changed");
  Model changed = model;
  changed["k1"] = -1;
  changed.erase("k2");
  expect_same(copy, changed, keys, "the copy");

  Book moved = std::move(copy);
  expect_same(moved, changed, keys, "moved into");
  expect_same(copy, {}, keys, "moved from");
  copy = moved;
  moved.erase("k3");
  expect_same(copy, changed, keys, "copied over");
  book = std::move(moved);
  changed.erase("k3");
  expect_same(book, changed, keys, "moved over");
  expect_same(moved, {}, keys, "moved from again");
  moved["again"] = 1;
  expect_same(moved, {{"again", 1}}, {"again", "k1"}, "moved from, then filed");

  Book built(Model{{"b", 2}, {"a", 1}});
  expect_same(built, {{"a", 1}, {"b", 2}}, {"a", "b", "c"}, "built from a map");
}

}  // namespace
}  // namespace tessoray::points
