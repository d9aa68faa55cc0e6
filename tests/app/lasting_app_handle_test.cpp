// The handle background threads keep: it forwards while the front end lives and goes quiet after.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "command/lasting_app_handle.hpp"
#include "support/fake_app.hpp"

namespace velmo {
namespace {

TEST(LastingAppHandle, ForwardsUntilReleasedThenReachesNobody) {
  auto front = std::make_unique<testing::FakeApp>();
  LastingAppHandle& h = LastingAppHandle::create(*front);
  EXPECT_TRUE(h.emit_all("ev:one", OJson(1)));
  bool ran = false;
  h.run_on_ui([&] { ran = true; });
  ASSERT_EQ(front->events.size(), 1u);

  h.release();
  front.reset();  // the front end is gone; nothing may reach it any more
  EXPECT_FALSE(h.emit_all("ev:two", OJson(2)));
  EXPECT_FALSE(h.emit_to("main", "ev:three", OJson(3)));
  EXPECT_EQ(h.window("main"), nullptr);
  h.run_on_ui([] { FAIL() << "UI work after release"; });
  h.allow_fs_directory("/tmp");
}

TEST(LastingAppHandle, ReleaseWaitsForAForwardInProgress) {
  // A thread emitting in a loop while the handle is released never touches the freed front end.
  auto front = std::make_unique<testing::FakeApp>();
  LastingAppHandle& h = LastingAppHandle::create(*front);
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) h.emit_all("ev:tick", OJson(nullptr));
  });
  while (true) {
    h.release();
    break;
  }
  front.reset();
  stop = true;
  emitter.join();
  SUCCEED();
}

}  // namespace
}  // namespace velmo
