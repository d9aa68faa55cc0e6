// A display server that accepts the connection and then never answers must not hang the probe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "perception/foreground.hpp"
#include "platform/platform.hpp"

namespace velmo::testing {
namespace {

// Listens on the abstract socket Xlib tries first for ":N" and never speaks.
class SilentXServer {
 public:
  explicit SilentXServer(int display) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: leading NUL, no file
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 4) == 0;
  }
  ~SilentXServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PerceptionX11Stall, ProbeGivesUpOnASilentServer) {
  const int display = 4000 + getpid() % 1000;
  // Kept open until the process is gone: the probe's stalled connection then stays blocked
  // instead of waking up while the process is tearing itself down.
  auto& server = *new SilentXServer(display);
  ASSERT_TRUE(server.ok());
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);

  auto first = perception::probe_foreground_app(platform::real_platform());
  EXPECT_FALSE(first.app);
  EXPECT_FALSE(first.window_title);
  EXPECT_GT(first.ts_ms, 0);
  // The stalled request is still pending; later probes give up too instead of queueing behind it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(perception::probe_foreground_app(platform::real_platform()).app);
}

}  // namespace
}  // namespace velmo::testing
