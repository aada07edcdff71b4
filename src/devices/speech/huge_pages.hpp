// Huge pages under what the recogniser loads. A caption session wakes ten times a second and
// walks tens of megabytes of model (acoustic tables, the lexicon tree, the language model's
// trie) for 100 ms of audio; on a busy PC every wake-up starts with a cold TLB, and on 4 KiB
// pages refilling it cost the decoder about an eighth more CPU than the same work done in
// one go. 2 MiB pages need 512 times fewer entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessoray::devices::speech {

struct AddressRange {
  std::uintptr_t begin = 0, end = 0;
};

// The process's private anonymous read-write mappings (the heaps and large allocations) at one
// moment, in address order.
std::vector<AddressRange> anonymous_memory();

// Of the memory mapped after `before` was taken, puts each 2 MiB-aligned stretch that is
// mostly in use (at least three quarters resident) on a huge page at once. Sparse stretches,
// such as a new thread's stack, are left as they are, so little memory is added. Returns the
// bytes moved; 0 where the kernel can't (no transparent huge pages, or too old to collapse on
// request), which only costs the speed.
std::size_t back_with_huge_pages(const std::vector<AddressRange>& before);

}  // namespace tessoray::devices::speech
