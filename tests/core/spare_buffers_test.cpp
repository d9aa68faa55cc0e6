// Spare buffers: only roomy ones within the bound are kept, at most a few, the roomiest first.
#include "core/spare_buffers.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmo::core;

namespace velmo {
namespace {

std::string with_room(size_t capacity) {
  std::string s = "stale text";
  s.reserve(capacity);
  return s;
}

TEST(SpareBuffers, KeepsTheRoomiestWithinBoundsEmptied) {
  while (take_spare_buffer().capacity() >= kSpareMinBytes) {
  }
  std::string small = with_room(kSpareMinBytes / 2);
  give_spare_buffer(std::move(small));
  give_spare_buffer(with_room(kSpareMaxBytes + 1));
  EXPECT_LT(take_spare_buffer().capacity(), kSpareMinBytes);  // neither was kept

  give_spare_buffer(with_room(2 * kSpareMinBytes));
  give_spare_buffer(with_room(4 * kSpareMinBytes));
  give_spare_buffer(with_room(3 * kSpareMinBytes));  // the 2 MiB one gives way
  std::string first = take_spare_buffer();
  EXPECT_GE(first.capacity(), 4 * kSpareMinBytes);
  EXPECT_TRUE(first.empty());
  std::string second = take_spare_buffer();
  EXPECT_GE(second.capacity(), 3 * kSpareMinBytes);
  EXPECT_LT(second.capacity(), 4 * kSpareMinBytes);
  EXPECT_LT(take_spare_buffer().capacity(), kSpareMinBytes);
}

// A program gone quiet after big answers does not keep their buffers; one still busy does.
TEST(SpareBuffers, AreFreedOnceUnusedForTheIdleTime) {
  while (take_spare_buffer().capacity() >= kSpareMinBytes) {
  }
  const auto given = std::chrono::steady_clock::now();
  give_spare_buffer(with_room(2 * kSpareMinBytes));
  give_spare_buffer(with_room(3 * kSpareMinBytes));
  EXPECT_EQ(release_idle_spare_buffers(given + kSpareIdle / 2), 0u);
  EXPECT_EQ(release_idle_spare_buffers(std::chrono::steady_clock::now() + kSpareIdle), 2u);
  EXPECT_LT(take_spare_buffer().capacity(), kSpareMinBytes);

  // A take counts as use too.
  give_spare_buffer(with_room(2 * kSpareMinBytes));
  give_spare_buffer(with_room(2 * kSpareMinBytes));
  const auto later = std::chrono::steady_clock::now() + kSpareIdle / 2;
  EXPECT_GE(take_spare_buffer().capacity(), 2 * kSpareMinBytes);
  EXPECT_EQ(release_idle_spare_buffers(later), 0u);
  EXPECT_EQ(release_idle_spare_buffers(std::chrono::steady_clock::now() + kSpareIdle), 1u);
}

// The reaper's thread ends with its owner at once, even while a kept buffer's idle time runs; it
// frees nothing early.
TEST(SpareBuffers, TheReaperEndsWithItsOwner) {
  while (take_spare_buffer().capacity() >= kSpareMinBytes) {
  }
  {
    SpareBufferReaper reaper;
    give_spare_buffer(with_room(2 * kSpareMinBytes));
  }
  EXPECT_GE(take_spare_buffer().capacity(), 2 * kSpareMinBytes);
}

}  // namespace
}  // namespace velmo
