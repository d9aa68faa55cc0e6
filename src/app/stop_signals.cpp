#include "app/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "core/thread.hpp"

using namespace velmo::core;

namespace velmo::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};  // as many as StopSignals::saved_
constexpr char kEndWatching = 0;
constexpr const char* kWatcherName = "velmo-signals";

// The pipe the handler writes to; -1 while no StopSignals lives.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  const char byte = static_cast<char>(sig);
  if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // without a pipe the signals keep their defaults
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  g_signal_pipe.store(write_end_.get());
  installed_ = true;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &saved_[i]);
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  g_signal_pipe.store(-1);
  [[maybe_unused]] ssize_t n = ::write(write_end_.get(), &kEndWatching, 1);
  if (watcher_.joinable()) watcher_.join();
}

void StopSignals::watch() {
  set_thread_name(kWatcherName);
  for (;;) {
    pollfd p{read_end_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char bytes[16];
    const ssize_t n = ::read(read_end_.get(), bytes, sizeof bytes);
    if (n < 0) continue;  // EAGAIN, EINTR
    if (n == 0) return;
    bool signalled = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kEndWatching) return;
      signalled = true;
    }
    if (signalled) on_signal_();
  }
}

}  // namespace velmo::app
