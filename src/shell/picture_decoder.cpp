#include "shell/picture_decoder.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/glib_ptr.hpp"
#include "core/unique_fd.hpp"
#include "platform/process.hpp"
#include "shell/desktop.hpp"
#include "shell/desktop_module.hpp"
#include "shell/picture_header.hpp"

extern char** environ;

using namespace velmo::core;

namespace velmo::shell {

namespace {

// ---- what passes between the program and its decoder ----
// In: a count (4 bytes), then each picture as its length (8 bytes) and its bytes.
// Out, for each picture in turn: a kind (1 byte), then for a picture its width and height (4 bytes
// each) and its RGBA rows, for a refusal the text's length (4 bytes, then 4 unused) and the text.
constexpr uint8_t kAnswerPicture = 0;
constexpr uint8_t kAnswerRefusal = 1;
constexpr size_t kAnswerHead = 9;
constexpr uint32_t kMostRefusalBytes = 64 * 1024;
// A decoder whose parent is gone (or that was given no pictures it can read) ends with this.
constexpr int kDecoderInputFailed = 3;

void put_le32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

std::mutex program_mu;
std::string program_override;

std::string decoder_program() {
  std::lock_guard lock(program_mu);
  return program_override.empty() ? std::string("/proc/self/exe") : program_override;
}

// ---- the decoder's side ----

bool write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool refuse(const std::string& text) {
  const uint32_t len = static_cast<uint32_t>(std::min<size_t>(text.size(), kMostRefusalBytes));
  uint8_t head[kAnswerHead] = {kAnswerRefusal};
  put_le32(head + 1, len);
  return write_all(1, head, sizeof head) && write_all(1, text.data(), len);
}

// The address space the decoder may reach (0: not bounded), and whether a failure came as it neared
// that bound: a loader that cannot allocate says only that it failed, and a picture no more than
// one full-size buffer short of the bound failed for want of memory.
uint64_t address_space_limit = 0;
bool near_budget() {
  if (address_space_limit == 0) return false;
  std::string status;
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  for (ssize_t n; fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) status.append(buf, static_cast<size_t>(n));
  const size_t at = status.find("VmPeak:");
  if (at == std::string::npos) return false;
  const uint64_t peak = std::strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
  return peak + kMaxPicturePixels * 4 >= address_space_limit;
}

// The formats whose loaders read the size from the header and stop when asked for 0x0 pixels
// before they allocate (or, for XPM, whose pixels are bounded by the file's own bytes). Formats
// that wrap other pictures (Mac icons, animated cursors, QuickTime) decode what they wrap before
// any size is known, and are not decoded here.
constexpr const char* kSizedFormats[] = {"png", "jpeg", "gif", "bmp", "ico", "tiff", "pnm", "tga", "xbm", "xpm", "svg"};

// A loader fed a slice at a time. Its header's size is judged as soon as it is read: a picture past
// the bound is stopped there, by asking for a size of 0x0, which makes every loader above stop
// before it allocates (a smaller size is not enough: some loaders decode at full size and scale
// afterwards), and nothing more is fed to it.
struct Feed {
  GObjectPtr<GdkPixbufLoader> loader{gdk_pixbuf_loader_new()};
  bool sized = false;
  bool too_large = false;
  int w = 0, h = 0;
  GErrorPtr err, close_err;
  bool ok = true;
  bool closed = false;
  bool refused_format = false;
  std::string format;

  Feed(const uint8_t* data, size_t size) {
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer p) {
                       auto* f = static_cast<Feed*>(p);
                       f->sized = true;
                       f->w = w;
                       f->h = h;
                       f->too_large = w <= 0 || h <= 0 || !picture_within_bounds(PictureDims{uint64_t(w), uint64_t(h)});
                       if (f->too_large) gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     this);
    constexpr size_t kSlice = 16 * 1024;
    for (size_t at = 0; ok && !too_large && at < size; at += kSlice) {
      ok = gdk_pixbuf_loader_write(loader.get(), data + at, std::min(kSlice, size - at), err.out());
      if (ok && format.empty()) {
        if (GdkPixbufFormat* f = gdk_pixbuf_loader_get_format(loader.get())) {
          GCharPtr name(gdk_pixbuf_format_get_name(f));
          format = name ? name.get() : "";
          if (std::find_if(std::begin(kSizedFormats), std::end(kSizedFormats),
                           [&](const char* k) { return format == k; }) == std::end(kSizedFormats)) {
            refused_format = true;
            break;
          }
        }
      }
    }
    // A loader that was stopped ends without decoding anything more; one that holds all of a
    // picture within the bound decodes it now (some formats give their size only here, at
    // size-prepared, where the bound is judged as above).
    closed = gdk_pixbuf_loader_close(loader.get(), close_err.out());
    g_signal_handlers_disconnect_by_data(loader.get(), this);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The loader's own reason, or the budget's when it ran out of memory.
  std::string failure() const {
    const GError* e = err ? err.get() : close_err ? close_err.get() : nullptr;
    if (!e) return "unknown format";
    if (e->domain == GDK_PIXBUF_ERROR && e->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY)
      return core::format(kDecoderOverBudget, kDecoderMemoryMiB, kDecoderTimeLimit.count());
    return e->message;
  }
};

// Decodes one picture and writes its answer; `pixels` counts what the call's pictures hold so far.
// False once the program no longer reads.
bool answer_one(std::string_view bytes, uint64_t& pixels) {
  // Every frame the format declares is bounded before any loader sees it: some loaders size their
  // buffers by a frame, not by the canvas they report.
  if (auto header = read_picture_header(bytes))
    if (auto past = size_past_bounds(*header)) return refuse(picture_too_large_text(*past));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  Feed feed(data, bytes.size());
  if (feed.too_large) return refuse(core::format(kImageTooLarge, feed.w, feed.h, kMaxPicturePixels));
  if (feed.refused_format) return refuse(core::format(kImageDecode, core::format(kFormatNotSized, feed.format)));
  if (!feed.ok || !feed.closed) {
    if (near_budget()) return refuse(core::format(kImageDecode, core::format(kDecoderOverBudget, kDecoderMemoryMiB, kDecoderTimeLimit.count())));
    return refuse(core::format(kImageDecode, feed.failure()));
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(feed.loader.get());
  if (!pb || gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB)
    return refuse(core::format(kImageDecode, "no picture"));
  const uint32_t w = static_cast<uint32_t>(gdk_pixbuf_get_width(pb)), h = static_cast<uint32_t>(gdk_pixbuf_get_height(pb));
  pixels += uint64_t{w} * h;
  if (pixels > kMaxPicturePixels) return refuse(core::format(kPicturesTooLarge, kMaxPicturePixels));
  uint8_t head[kAnswerHead] = {kAnswerPicture};
  put_le32(head + 1, w);
  put_le32(head + 5, h);
  if (!write_all(1, head, sizeof head)) return false;
  // Row by row, as RGBA: no second copy of the picture is made.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::vector<uint8_t> row(size_t{w} * 4);
  for (uint32_t y = 0; y < h; ++y) {
    const guchar* src = px + size_t(y) * stride;
    if (channels == 4) {
      std::memcpy(row.data(), src, row.size());
    } else {
      for (uint32_t x = 0; x < w; ++x) {
        std::memcpy(&row[size_t{x} * 4], src + size_t{x} * channels, 3);
        row[size_t{x} * 4 + 3] = 0xFF;
      }
    }
    if (!write_all(1, row.data(), row.size())) return false;
  }
  return true;
}

bool read_all(int fd, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The address space it holds now, from /proc; 0 when unreadable.
uint64_t address_space_bytes() {
  std::string status;
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd || !read_all(fd.get(), status)) return 0;
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
}

// ---- the program's side ----

// Runs `fn` once on the default main context, unless `alive` has gone false by then.
void on_main(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> fn) {
  struct Call {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        if (c->alive->load()) c->fn();
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(alive), std::move(fn)}, [](gpointer p) { delete static_cast<Call*>(p); });
}

enum Stop : int { kNotStopped = 0, kKillSwitch, kQuitting, kTimedOut };

}  // namespace

bool picture_within_bounds(const PictureDims& s) {
  return s.width > 0 && s.height > 0 && s.width <= kMaxPicturePixels && s.height <= kMaxPicturePixels &&
         s.width * s.height <= kMaxPicturePixels;
}

std::string picture_too_large_text(const PictureDims& s) {
  return core::format(kImageTooLarge, s.width, s.height, kMaxPicturePixels);
}

std::optional<PictureDims> size_past_bounds(const PictureHeader& h) {
  for (size_t i = 0; i < h.sizes.size(); ++i) {
    const PictureDims& d = h.sizes[i];
    const bool empty = i > 0 && (d.width == 0 || d.height == 0);
    if (!empty && !picture_within_bounds(d)) return d;
  }
  return std::nullopt;
}

void use_picture_decoder_program(std::string program) {
  std::lock_guard lock(program_mu);
  program_override = std::move(program);
}

struct PictureDecoders::Job {
  PictureDecoders* owner = nullptr;
  std::string request;
  size_t written = 0;
  size_t expected = 0;
  DecodeDone done;
  std::vector<DecodeOutcome> outcomes;
  // The answer being read.
  uint8_t head[kAnswerHead] = {};
  size_t head_got = 0;
  bool in_body = false;
  size_t body_need = 0, body_got = 0;
  std::optional<ShellImage> image;
  std::string text;
  bool broken = false;  // the decoder wrote what is no answer

  pid_t pid = -1;
  UniqueFd to, from;
  guint to_watch = 0, from_watch = 0, end_watch = 0, timer = 0;
  bool from_done = false, ended = false;
  int status = 0;
  std::atomic<int> stop{kNotStopped};
  std::mutex mu;
  UniqueFd pidfd;  // guarded by mu: the stops' threads signal through it

  void set_stop(int why) {
    int none = kNotStopped;
    stop.compare_exchange_strong(none, why);
  }
  void kill() {
    std::lock_guard lock(mu);
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
  void drop_sources() {
    for (guint* id : {&to_watch, &from_watch, &end_watch, &timer})
      if (*id) g_source_remove(std::exchange(*id, 0));
  }
  // Reads what the decoder has written, a bounded amount at a time so the window's other events
  // come between; false once there is nothing more to read.
  bool read_some();
  void take_answer();

  // Last: they go first, and a stop arriving meanwhile finds the job whole.
  std::optional<std::stop_callback<std::function<void()>>> on_kill_switch, on_quit;
};

void PictureDecoders::Job::take_answer() {
  DecodeOutcome o;
  if (image) o.image = std::move(*image);
  else o.error = std::move(text);
  image.reset();
  text.clear();
  outcomes.push_back(std::move(o));
  in_body = false;
  head_got = 0;
}

bool PictureDecoders::Job::read_some() {
  constexpr size_t kPerTurn = 8u << 20;
  size_t taken = 0;
  while (taken < kPerTurn && !broken) {
    ssize_t n;
    if (!in_body) {
      n = ::read(from.get(), head + head_got, kAnswerHead - head_got);
    } else {
      uint8_t* target = image ? image->rgba.data() : reinterpret_cast<uint8_t*>(text.data());
      n = ::read(from.get(), target + body_got, std::min(body_need - body_got, kPerTurn - taken));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    taken += static_cast<size_t>(n);
    if (!in_body) {
      head_got += static_cast<size_t>(n);
      if (head_got < kAnswerHead) continue;
      const uint32_t a = get_le32(head + 1), b = get_le32(head + 5);
      if (outcomes.size() >= expected) {
        broken = true;
      } else if (head[0] == kAnswerPicture && a > 0 && b > 0 && uint64_t{a} * b <= kMaxPicturePixels) {
        image.emplace();
        image->width = a;
        image->height = b;
        image->rgba.resize(size_t{a} * b * 4);
        body_need = image->rgba.size();
      } else if (head[0] == kAnswerRefusal && a <= kMostRefusalBytes) {
        text.assign(a, '\0');
        body_need = a;
      } else {
        broken = true;
      }
      in_body = !broken;
      body_got = 0;
    } else {
      body_got += static_cast<size_t>(n);
    }
    if (in_body && body_got == body_need) take_answer();
  }
  if (broken) kill();
  return !broken;
}

PictureDecoders::PictureDecoders(command::RunStopSource& stops, std::chrono::milliseconds time_limit)
    : stops_(stops), time_limit_(time_limit) {}

PictureDecoders::~PictureDecoders() {
  alive_->store(false);
  for (const auto& job : running_) {
    job->drop_sources();
    job->kill();
    if (job->pid > 0 && !job->ended)
      while (::waitpid(job->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
}

std::vector<pid_t> PictureDecoders::running() const {
  std::vector<pid_t> out;
  for (const auto& job : running_)
    if (!job->ended) out.push_back(job->pid);
  return out;
}

void PictureDecoders::decode(std::vector<std::string> pictures, DecodeDone done) {
  auto job = std::make_shared<Job>();
  job->owner = this;
  job->done = std::move(done);
  job->expected = pictures.size();
  uint8_t count[4];
  put_le32(count, static_cast<uint32_t>(pictures.size()));
  job->request.append(reinterpret_cast<const char*>(count), 4);
  for (const std::string& p : pictures) {
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t{p.size()} >> (8 * i));
    job->request.append(reinterpret_cast<const char*>(len), 8);
    job->request.append(p);
  }
  // The stops of the calls starting now: a later switch or quitting ends this decode, whether it
  // runs or waits. Each wakes the queue, which answers a waiting job at once.
  Job* raw = job.get();
  auto stopped = [raw, alive = alive_, this](int why) {
    raw->set_stop(why);
    raw->kill();
    on_main(alive, [this] { pump(); });
  };
  job->on_kill_switch.emplace(stops_.token(), std::function<void()>([stopped] { stopped(kKillSwitch); }));
  job->on_quit.emplace(stops_.quit_token(), std::function<void()>([stopped] { stopped(kQuitting); }));
  waiting_.push_back(std::move(job));
  on_main(alive_, [this] { pump(); });
}

void PictureDecoders::pump() {
  // A waiting job that was stopped is answered without starting.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if ((*it)->stop.load() != kNotStopped) {
      std::shared_ptr<Job> job = std::move(*it);
      it = waiting_.erase(it);
      running_.push_back(job);
      finish(job);
      return pump();
    }
    ++it;
  }
  while (running_.size() < kMaxDecoders && !waiting_.empty()) {
    std::shared_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    running_.push_back(job);
    start(job);
  }
}

void PictureDecoders::start(const std::shared_ptr<Job>& job) {
  auto not_started = [&](int err) {
    job->outcomes.clear();
    const std::string why = core::format(kImageDecode, core::format(kDecoderNotStarted, platform::errno_text(err)));
    for (size_t i = 0; i < job->expected; ++i) job->outcomes.push_back(DecodeOutcome{std::nullopt, why});
    job->ended = job->from_done = true;
    finish(job);
  };
  if (job->expected == 0) {
    job->ended = job->from_done = true;
    return finish(job);
  }
  // The pictures go in through a socket (a write to a decoder that has ended fails instead of
  // raising SIGPIPE), the answers come back through a pipe.
  int to[2], from[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to) != 0) return not_started(errno);
  UniqueFd to_child(to[0]);
  job->to.reset(to[1]);
  if (::pipe2(from, O_CLOEXEC) != 0) return not_started(errno);
  job->from.reset(from[0]);
  UniqueFd from_child(from[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, from_child.get(), 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const std::string program = decoder_program();
  const std::string parent = std::to_string(::getpid());
  const char* argv[] = {"velmo-agent", kPictureDecoderRole, parent.c_str(), nullptr};
  const int rc = ::posix_spawn(&job->pid, program.c_str(), &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    job->pid = -1;
    return not_started(rc);
  }
  {
    std::lock_guard lock(job->mu);
    job->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, job->pid, 0)));
  }
  if (!job->pidfd) {
    const int err = errno;
    ::kill(job->pid, SIGKILL);
    while (::waitpid(job->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return not_started(err);
  }
  to_child.reset();
  from_child.reset();
  for (int fd : {job->to.get(), job->from.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Fewer, larger reads of a large picture.
  ::fcntl(job->from.get(), F_SETPIPE_SZ, 1 << 20);
  // A stop that came before the decoder existed ends it now.
  if (job->stop.load() != kNotStopped) job->kill();

  Job* raw = job.get();
  job->to_watch = g_unix_fd_add(job->to.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                [](int, GIOCondition, gpointer p) -> gboolean {
                                  auto* j = static_cast<Job*>(p);
                                  while (j->written < j->request.size()) {
                                    const ssize_t n = ::send(j->to.get(), j->request.data() + j->written,
                                                             j->request.size() - j->written, MSG_NOSIGNAL);
                                    if (n < 0 && errno == EINTR) continue;
                                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
                                    if (n <= 0) break;
                                    j->written += static_cast<size_t>(n);
                                  }
                                  // All of it, or the decoder is gone: it reads to the end of input.
                                  j->to.reset();
                                  std::string().swap(j->request);
                                  j->to_watch = 0;
                                  return G_SOURCE_REMOVE;
                                },
                                raw);
  job->from_watch = g_unix_fd_add(job->from.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                  [](int, GIOCondition, gpointer p) -> gboolean {
                                    auto* j = static_cast<Job*>(p);
                                    if (j->read_some()) return G_SOURCE_CONTINUE;
                                    j->from_done = true;
                                    j->from_watch = 0;
                                    if (j->ended) j->owner->finish(j->owner->find(j));
                                    return G_SOURCE_REMOVE;
                                  },
                                  raw);
  job->end_watch = g_unix_fd_add(job->pidfd.get(), G_IO_IN,
                                 [](int, GIOCondition, gpointer p) -> gboolean {
                                   auto* j = static_cast<Job*>(p);
                                   if (::waitpid(j->pid, &j->status, WNOHANG) == 0) return G_SOURCE_CONTINUE;
                                   {
                                     std::lock_guard lock(j->mu);
                                     j->pidfd.reset();
                                   }
                                   j->ended = true;
                                   j->end_watch = 0;
                                   // What it wrote before it ended is still read.
                                   if (j->from_done) j->owner->finish(j->owner->find(j));
                                   return G_SOURCE_REMOVE;
                                 },
                                 raw);
  job->timer = g_timeout_add(static_cast<guint>(time_limit_.count()),
                             [](gpointer p) -> gboolean {
                               auto* j = static_cast<Job*>(p);
                               j->timer = 0;
                               j->set_stop(kTimedOut);
                               j->kill();
                               return G_SOURCE_REMOVE;
                             },
                             raw);
}

std::shared_ptr<PictureDecoders::Job> PictureDecoders::find(Job* job) {
  for (const auto& j : running_)
    if (j.get() == job) return j;
  return nullptr;
}

void PictureDecoders::finish(const std::shared_ptr<Job>& job) {
  if (!job) return;
  job->drop_sources();
  running_.erase(std::remove(running_.begin(), running_.end(), job), running_.end());
  const int why = job->stop.load();
  // A decode that finished answers its pictures whatever stop came after.
  std::optional<std::string> stopped;
  const bool whole = job->outcomes.size() == job->expected;
  if (!whole && (why == kQuitting || stops_.quitting())) stopped = core::kQuittingText;
  else if (!whole && why == kKillSwitch) stopped = platform::kStoppedByKillSwitchText;
  if (!stopped && job->outcomes.size() < job->expected) {
    // The decoder ended before it answered every picture: it ran out of time or of memory (the
    // system ends it then), or it failed in some other way.
    std::string reason;
    if (why == kTimedOut)
      reason = core::format(kDecoderTooSlow, std::chrono::duration_cast<std::chrono::seconds>(time_limit_).count());
    else if (job->broken || WIFEXITED(job->status)) reason = kDecoderFailed;
    else reason = core::format(kDecoderOverBudget, kDecoderMemoryMiB, kDecoderTimeLimit.count());
    const std::string text = core::format(kImageDecode, reason);
    while (job->outcomes.size() < job->expected) job->outcomes.push_back(DecodeOutcome{std::nullopt, text});
  }
  DecodeDone done = std::move(job->done);
  std::vector<DecodeOutcome> outcomes = stopped ? std::vector<DecodeOutcome>{} : std::move(job->outcomes);
  if (done) done(std::move(outcomes), std::move(stopped));
  // Its place goes to the next one waiting, once this event is handled.
  on_main(alive_, [this] { pump(); });
}

int picture_decoder_main(int argc, char** argv) {
  // Ends with the program, whatever ends the program.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc >= 3 && std::to_string(::getppid()) != argv[2]) return kDecoderInputFailed;
  std::string in;
  if (!read_all(0, in) || in.size() < 4) return kDecoderInputFailed;
  const uint32_t count = get_le32(reinterpret_cast<const uint8_t*>(in.data()));
  std::vector<std::string_view> pictures;
  for (size_t at = 4, i = 0; i < count; ++i) {
    if (in.size() - at < 8) return kDecoderInputFailed;
    uint64_t len = 0;
    for (int b = 0; b < 8; ++b) len |= uint64_t{static_cast<uint8_t>(in[at + b])} << (8 * b);
    at += 8;
    if (len > in.size() - at) return kDecoderInputFailed;
    pictures.push_back(std::string_view(in).substr(at, len));
    at += len;
  }
  // The budget: what it holds now (the program's libraries, the pictures' bytes) and a bounded
  // amount more; a decode that needs more fails its allocation, or is ended by the system.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  const uint64_t cpu = static_cast<uint64_t>(kDecoderTimeLimit.count()) * 2;
  rlimit cpu_limit{cpu, cpu};
  ::setrlimit(RLIMIT_CPU, &cpu_limit);
  if (const uint64_t held = address_space_bytes(); held > 0) {
    const rlim_t most = held + (kDecoderMemoryMiB << 20);
    rlimit as{most, most};
    if (::setrlimit(RLIMIT_AS, &as) == 0) address_space_limit = most;
  }
  uint64_t pixels = 0;
  for (std::string_view p : pictures)
    if (!answer_one(p, pixels)) return kDecoderInputFailed;
  return 0;
}

}  // namespace velmo::shell
