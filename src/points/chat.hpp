// Chat into the books: every batch a followed stream delivers files its authors in the
// registry and, when earning is on, pays them by the rules, before plugins see it.
#pragma once
#include <string>

#include "live/records.hpp"
#include "points/books.hpp"

namespace tessoray::points {

// The chat simulator's stream: its lines touch neither book.
inline constexpr const char* kSimulatorStream = "simulator";
// The cool-down table is emptied whole once it holds more than this many viewers.
inline constexpr std::size_t kCooldownEntries = 20'000;

// The registry pass, then the points pass. A backlog batch, or one without lines, changes
// nothing.
void file_chat(ViewerStore& viewers, PointsStore& points, const live::ChatBatch& batch);

// The two passes on their own (the benches and tests time and check them apart).
void registry_pass(ViewerStore& viewers, const live::ChatBatch& batch);
void points_pass(PointsStore& points, const live::ChatBatch& batch);

}  // namespace tessoray::points
