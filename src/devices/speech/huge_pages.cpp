#include "devices/speech/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older headers lack it
#endif

namespace tessoray::devices::speech {

namespace {
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
constexpr std::size_t kSmall = 4096;
}  // namespace

std::vector<AddressRange> anonymous_memory() {
  std::vector<AddressRange> out;
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long begin = 0, end = 0, inode = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %lu %n", &begin, &end, perms, &inode, &path_at) < 4) continue;
    if (std::strncmp(perms, "rw-p", 4) != 0 || inode != 0) continue;
    // Unnamed, or the main heap; not stacks, vDSO data or anything else the kernel names.
    const char* path = line + path_at;
    if (*path != '\n' && *path != '\0' && std::strncmp(path, "[heap]", 6) != 0) continue;
    out.push_back({begin, end});
  }
  std::fclose(f);
  std::sort(out.begin(), out.end(), [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
  return out;
}

std::size_t back_with_huge_pages(const std::vector<AddressRange>& before) {
  std::size_t moved = 0;
  std::vector<unsigned char> resident(kHuge / kSmall);
  for (const auto& r : anonymous_memory()) {
    // What of this range wasn't mapped before: whole new ranges, and the grown end of a heap.
    std::uintptr_t from = r.begin;
    auto spans = [&](std::uintptr_t a, std::uintptr_t b) {
      for (std::uintptr_t p = (a + kHuge - 1) & ~(kHuge - 1); p + kHuge <= b; p += kHuge) {
        if (::mincore(reinterpret_cast<void*>(p), kHuge, resident.data()) != 0) continue;
        auto in_use = std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; });
        if (static_cast<std::size_t>(in_use) * 4 < resident.size() * 3) continue;
        // A busy PC may have no free huge page at the first ask; compaction usually finds one.
        int r = -1;
        for (int tries = 0; tries < 3; ++tries) {
          r = ::madvise(reinterpret_cast<void*>(p), kHuge, MADV_COLLAPSE);
          if (r == 0 || (errno != ENOMEM && errno != EAGAIN)) break;
        }
        if (r == 0) moved += kHuge;
        else if (errno == EINVAL) return false;  // the kernel can't: stop asking
      }
      return true;
    };
    bool go_on = true;
    for (const auto& b : before) {
      if (b.end <= from || b.begin >= r.end) continue;
      if (b.begin > from) go_on = spans(from, b.begin);
      from = std::max(from, b.end);
      if (!go_on) break;
    }
    if (!go_on) break;
    if (from < r.end && !spans(from, r.end)) break;
  }
  return moved;
}

}  // namespace tessoray::devices::speech
