// Huge pages under the recogniser's model: what was mapped after the snapshot and is mostly in
// use moves to 2 MiB pages; sparse memory and memory mapped before stay on small pages.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "devices/speech/huge_pages.hpp"

namespace tessoray::devices::speech {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

bool huge_pages_available() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  return !s.empty() && s.find("[never]") == std::string::npos;
}

// A read-write mapping of its own, kept apart from its neighbours by inaccessible pages so the
// kernel can't merge it with them and its figures in smaps are its own.
struct Mapping {
  char* base = nullptr;
  char* data = nullptr;
  std::size_t size = 0;
  explicit Mapping(std::size_t n) : size(n) {
    void* p = ::mmap(nullptr, n + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<char*>(p);
    data = base + kPage;
    if (::mprotect(data, n, PROT_READ | PROT_WRITE) != 0) data = nullptr;
  }
  ~Mapping() {
    if (base) ::munmap(base, size + 2 * kPage);
  }
  // Writes one page in every `every`.
  void touch(std::size_t every) {
    for (std::size_t off = 0; off < size; off += kPage * every) data[off] = 1;
  }
  // 2 MiB-aligned stretches wholly inside.
  std::size_t aligned_stretches() const {
    auto a = (reinterpret_cast<std::uintptr_t>(data) + 2 * kMiB - 1) & ~(2 * kMiB - 1);
    auto b = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(2 * kMiB - 1);
    return b > a ? (b - a) / (2 * kMiB) : 0;
  }
  // A field of smaps (in KiB) for this mapping.
  std::size_t smaps_kib(const std::string& field) const {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool ours = false;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    while (std::getline(in, line)) {
      unsigned long b = 0, e = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx ", &b, &e) == 2 && line.find(':') > line.find(' ')) {
        ours = b <= at && at < e;
        continue;
      }
      if (ours && line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
  }
};

TEST(SpeechMemory, WhatTheModelMappedMovesToHugePagesAndNothingElse) {
  if (!huge_pages_available()) GTEST_SKIP() << "this kernel has transparent huge pages off";
  Mapping earlier(8 * kMiB);
  ASSERT_NE(earlier.data, nullptr);
  earlier.touch(1);
  const auto before = anonymous_memory();
  ASSERT_FALSE(before.empty());

  struct Case {
    const char* what;
    std::size_t touch_every;  // one page in so many is written
    bool huge;
  } cases[] = {
      {"fully written", 1, true},
      {"three pages in four written", 0, true},  // 0: all but every fourth
      {"half written", 2, false},
      {"one page in 64 written, like a thread's stack", 64, false},
  };
  std::vector<std::unique_ptr<Mapping>> maps;
  for (const auto& c : cases) {
    auto m = std::make_unique<Mapping>(8 * kMiB);
    ASSERT_NE(m->data, nullptr);
    if (c.touch_every == 0) {
      for (std::size_t off = 0; off < m->size; off += kPage)
        if ((off / kPage) % 4 != 3) m->data[off] = 1;
    } else {
      m->touch(c.touch_every);
    }
    ASSERT_GE(m->aligned_stretches(), 3u);
    maps.push_back(std::move(m));
  }
  std::vector<std::size_t> rss_before;
  for (auto& m : maps) rss_before.push_back(m->smaps_kib("Rss"));

  const std::size_t moved = back_with_huge_pages(before);

  std::size_t expected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& m = *maps[i];
    const std::size_t huge_kib = m.smaps_kib("AnonHugePages");
    if (cases[i].huge) {
      EXPECT_EQ(huge_kib, m.aligned_stretches() * 2048);
      expected += m.aligned_stretches() * 2 * kMiB;
      // The pages kept what was written in them.
      EXPECT_EQ(m.data[0], 1);
      EXPECT_EQ(m.data[m.size - 2 * kPage], 1);
    } else {
      EXPECT_EQ(huge_kib, 0u);
      EXPECT_EQ(m.smaps_kib("Rss"), rss_before[i]) << "sparse memory was filled in";
    }
  }
  EXPECT_GE(moved, expected);
  EXPECT_EQ(earlier.smaps_kib("AnonHugePages"), 0u) << "memory mapped before the snapshot was moved";
}

}  // namespace
}  // namespace tessoray::devices::speech
