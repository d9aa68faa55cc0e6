// Files a page has the real window read (pictures, tray and menu icons, the fs family, the asset
// scheme), when the file is a named pipe with no writer, a 1 GiB sparse file, a device or a folder:
// each read answers a plain error at once, nothing grows by the huge file, and the window goes on
// taking the user's keys while the reads are under way.
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "command/command_table.hpp"
#include "core/format.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "platform/platform.hpp"
#include "plugins/plugins.hpp"
#include "support/picture_bomb.hpp"
#include "support/proc_scan.hpp"
#include "support/wait.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using shell::testing::Control;
using testing::poll_page;
using testing::reply_error;
using testing::reply_value;
using testing::StepChain;

constexpr const char* kMain = "main";
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>page file reads <input id="typed" autofocus></body></html>)HTML";

struct Files {
  std::string dir, pipe, huge, device, folder, good, asset_pipe;
  // Files the asset scheme serves: a picture, a 12000x12000 picture bomb and a 1 GiB video.
  std::string asset_good, asset_bomb, asset_video;
  bool have_device = false;
};

struct Record {
  int rc = -1;
  Files files;
  std::map<std::string, Json> seen;
  uint64_t peak_before_kib = 0, peak_after_kib = 0;
  bool watchdog_fired = false;
};

Record& record() {
  static Record r;
  return r;
}

// The peak resident size of this process (the window runs in it), in KiB.
uint64_t peak_kib() {
  const std::string status = testing::read_proc_file("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

Files make_files() {
  Files f;
  const std::string data = paths::app_data_dir(*platform::real_platform().env);
  f.dir = data + "/reads";
  fs::create_directories(f.dir);
  fs::create_directories(data + "/previews");
  f.pipe = f.dir + "/pipe.png";
  f.huge = f.dir + "/huge.png";
  f.device = f.dir + "/device.png";
  f.folder = f.dir + "/folder.png";
  f.good = f.dir + "/good.png";
  f.asset_pipe = data + "/previews/pipe.png";
  EXPECT_EQ(::mkfifo(f.pipe.c_str(), 0600), 0);
  EXPECT_EQ(::mkfifo(f.asset_pipe.c_str(), 0600), 0);
  {
    UniqueFd fd(::open(f.huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  // The null device's numbers; making a device needs the privilege to.
  f.have_device = ::mknod(f.device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  fs::create_directories(f.folder);
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  EXPECT_TRUE(gdk_pixbuf_save(pb, f.good.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  f.asset_good = data + "/previews/good.png";
  f.asset_bomb = data + "/previews/bomb.png";
  f.asset_video = data + "/previews/video.mp4";
  fs::copy_file(f.good, f.asset_good, fs::copy_options::overwrite_existing);
  std::ofstream(f.asset_bomb, std::ios::binary) << testing::picture_bomb_png(12000, 12000);
  {
    UniqueFd fd(::open(f.asset_video.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  return f;
}

// Opens every pipe for reading and for writing once a minute has gone by without the scenario
// saying it is done: a read or write stuck in a pipe's open ends then, so a fault fails the tests
// instead of hanging them.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;

  void start(std::vector<std::string> pipes) {
    thread = std::thread([this, pipes] {
      std::unique_lock l(mu);
      if (cv.wait_for(l, testing::kGenerousWait, [this] { return done; })) return;
      record().watchdog_fired = true;
      while (!done) {
        for (const std::string& p : pipes) {
          UniqueFd r(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
          UniqueFd w(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        cv.wait_for(l, std::chrono::milliseconds(50), [this] { return done; });
      }
    });
  }
  void stop() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Watchdog& watchdog() {
  static Watchdog w;
  return w;
}

// Started and left running: the pipe, the huge file and the device, as a picture, a tray icon, a
// menu icon and an fs read, plus the asset scheme's pipe. Their answers are collected as they come.
constexpr const char* kStartReads = R"JS(
window.__reads = {};
const keep = (name, p) => p.then((r) => { window.__reads[name] = r; });
const img = await ipc('plugin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 });
for (const [name, path] of Object.entries(window.__paths)) {
  keep(`${name}.image`, ipc('plugin:image|from_path', { path }));
  keep(`${name}.tray`, ipc('plugin:tray|new', { options: { id: `busy-${name}`, icon: path } }));
  keep(`${name}.menu`, ipc('plugin:menu|new', { kind: 'Menu', options: { items: [{ kind: 'Icon', text: name, icon: path }] } }));
  keep(`${name}.fs`, ipc('plugin:fs|read_file', { path }));
}
const asset = new Promise((res) => { const i = new Image(); i.onload = () => res('loaded'); i.onerror = () => res('refused');
  i.src = 'asset://localhost/' + encodeURIComponent(window.__assetPipe); });
asset.then((r) => { window.__reads['asset'] = r; });
// Another command sent after them is answered meanwhile.
const other = await ipc('plugin:image|size', { rid: img.value });
document.getElementById('typed').focus();
return { other, asked: Object.keys(window.__paths).length * 4 + 1 };
)JS";

// Every reader on every kind of file, one after another; and a good picture through each.
constexpr const char* kTable = R"JS(
const out = {};
const good = window.__good;
const icon = await ipc('plugin:menu|new', { kind: 'Icon', options: { text: 'icon', icon: good } });
const tray = await ipc('plugin:tray|new', { options: { id: 'reads-tray', icon: good } });
out.good = { image: await ipc('plugin:image|from_path', { path: good }), icon, tray,
  items: await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
    { kind: 'Submenu', text: 'sub', items: [{ kind: 'Icon', text: 'deep', icon: good }] }] } }) };
out.good.size = await ipc('plugin:image|size', { rid: out.good.image.value });
for (const [name, path] of Object.entries(window.__paths)) {
  out[name] = {
    image: await ipc('plugin:image|from_path', { path }),
    tray_new: await ipc('plugin:tray|new', { options: { id: `t-${name}`, icon: path } }),
    tray_set_icon: await ipc('plugin:tray|set_icon', { rid: tray.value[0], icon: path }),
    menu_new: await ipc('plugin:menu|new', { kind: 'Icon', options: { text: name, icon: path } }),
    menu_items: await ipc('plugin:menu|new', { kind: 'Menu', options: { items: [
      { kind: 'Submenu', text: 'sub', items: [{ kind: 'Icon', text: name, icon: path }] }] } }),
    menu_set_icon: await ipc('plugin:menu|set_icon', { rid: icon.value[0], kind: 'Icon', icon: path }),
    fs_read: await ipc('plugin:fs|read_file', { path }),
    fs_text: await ipc('plugin:fs|read_text_file', { path }),
  };
  if (name !== 'huge' && name !== 'folder') out[name].fs_write = await ipc('plugin:fs|write_text_file', { path, data: 'x' });
}
out.left = { tray: await ipc('plugin:tray|get_by_id', { id: 't-pipe' }) };
return out;
)JS";

// The asset scheme serves pictures within the bounds the shell decodes them in: a picture, a bomb
// and a 1 GiB file shown as a picture.
constexpr const char* kAssets = R"JS(
const url = (p) => 'asset://localhost/' + encodeURIComponent(p);
const img = (p) => new Promise((res) => { const i = new Image();
  i.onload = () => res(`loaded ${i.naturalWidth}x${i.naturalHeight}`); i.onerror = () => res('refused'); i.src = url(p); });
const [good, bomb, video] = window.__assets;
return { good: await img(good), bomb: await img(bomb), video: await img(video) };
)JS";

void build_steps(StepChain& chain, Control& c) {
  const Files& f = record().files;
  Json paths = {{"pipe", f.pipe}, {"huge", f.huge}, {"folder", f.folder}};
  if (f.have_device) paths["device"] = f.device;
  const std::string setup = fmt::format("window.__paths = {}; window.__good = {}; window.__assetPipe = {};",
                                        dump_json(paths), dump_json(Json(f.good)), dump_json(Json(f.asset_pipe)));
  chain.steps.push_back(testing::wait_for_bare_page(c, kMain));
  chain.steps.push_back([](std::function<void()> next) {
    record().peak_before_kib = peak_kib();
    next();
  });
  chain.steps.push_back(testing::ipc_script_step(c, kMain, setup + kStartReads, record().seen["start"]));
  // A key the user types lands in the page while the reads are under way.
  chain.steps.push_back([&c](std::function<void()> next) {
    testing::press_keys(c.x11_window(kMain), {XK_a});
    next();
  });
  testing::PageSteps on{&c, kMain, &record().seen, nullptr};
  chain.steps.push_back(on.wait_for("typed", "return document.getElementById('typed').value || null;", 60000));
  chain.steps.push_back(on.wait_for("reads",
      "const n = Object.keys(window.__reads).length; const asked = Object.keys(window.__paths).length * 4 + 1;"
      " return n >= asked ? window.__reads : null;", 60000));
  chain.steps.push_back(testing::ipc_script_step(c, kMain, setup + kTable, record().seen["table"]));
  chain.steps.push_back(testing::ipc_script_step(
      c, kMain,
      fmt::format("window.__assets = {};", dump_json(Json::array({f.asset_good, f.asset_bomb, f.asset_video}))) + kAssets,
      record().seen["assets"]));
  chain.steps.push_back([](std::function<void()> next) {
    record().peak_after_kib = peak_kib();
    next();
  });
}

void run_scenario() {
  Record& r = record();
  r.files = make_files();
  watchdog().start({r.files.pipe, r.files.asset_pipe});
  command::CommandTable table;
  r.rc = testing::run_bare_page_under_wm("page_file_reads_itest", kPage, table, build_steps);
  watchdog().stop();
}

class PageFileReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP();
    ASSERT_EQ(record().rc, 0);
  }
  static const Json& seen(const std::string& k) { return record().seen[k]; }
  static const Files& files() { return record().files; }
};

TEST_F(PageFileReads, TheAssetSchemeServesPicturesOnlyWithinTheirBounds) {
  const Json& a = seen("assets");
  ASSERT_TRUE(a.is_object()) << a;
  EXPECT_EQ(a["good"], "loaded 3x2");
  EXPECT_EQ(a["bomb"], "refused");
  EXPECT_EQ(a["video"], "refused") << "a 1 GiB file was served whole as a picture";
  // Neither was read whole: the window's peak memory (checked below for the other reads) stays.
}

std::string not_regular(const std::string& p) { return core::format(plugins::kNotRegularFile, p); }
std::string too_large(const std::string& p, uint64_t limit) { return core::format(plugins::kFileTooLarge, p, limit); }
std::string is_folder(const std::string& p) { return fmt::format("failed to read file at path: {} with error: Is a directory", p); }

TEST_F(PageFileReads, TheWindowTakesKeysAndCommandsWhileReadsAreUnderWay) {
  EXPECT_FALSE(record().watchdog_fired) << "a read waited in a pipe's open until a writer came";
  const Json& start = seen("start");
  ASSERT_TRUE(start.is_object()) << start;
  EXPECT_EQ(reply_value(start["other"]), Json({{"width", 1}, {"height", 1}})) << start;
  EXPECT_EQ(seen("typed"), "a");
  const Json& reads = seen("reads");
  ASSERT_TRUE(reads.is_object()) << reads;
  EXPECT_EQ(reads.size(), start["asked"].get<size_t>()) << reads;
  for (auto it = reads.begin(); it != reads.end(); ++it)
    if (it.key() != "asset") {
      EXPECT_NE(reply_error(it.value()), "<answered>") << it.key() << ": " << it.value();
    }
  EXPECT_EQ(reads["pipe.image"]["error"], not_regular(files().pipe));
  EXPECT_EQ(reads["pipe.tray"]["error"], not_regular(files().pipe));
  EXPECT_EQ(reads["huge.menu"]["error"], too_large(files().huge, plugins::kMaxPictureFileBytes));
  EXPECT_EQ(reads["asset"], "refused");
}

TEST_F(PageFileReads, EveryReaderRefusesWhatIsNotABoundedRegularFile) {
  const Json& t = seen("table");
  ASSERT_TRUE(t.is_object()) << t;
  if (!files().have_device) std::fprintf(stderr, "[page-file-reads] no device case: making one needs the privilege\n");
  const std::map<std::string, std::string> paths = {
      {"pipe", files().pipe}, {"huge", files().huge}, {"device", files().device}, {"folder", files().folder}};
  for (const auto& [name, path] : paths) {
    if (name == "device" && !files().have_device) continue;
    const Json& row = t[name];
    ASSERT_TRUE(row.is_object()) << name << ": " << t;
    std::string picture, read;
    if (name == "huge") {
      picture = too_large(path, plugins::kMaxPictureFileBytes);
      read = too_large(path, plugins::kMaxWholeFileBytes);
    } else if (name == "folder") {
      picture = read = is_folder(path);
    } else {
      picture = read = not_regular(path);
    }
    for (const char* reader : {"image", "tray_new", "tray_set_icon", "menu_new", "menu_items", "menu_set_icon"})
      EXPECT_EQ(reply_error(row[reader]), picture) << name << " " << reader;
    for (const char* reader : {"fs_read", "fs_text"}) EXPECT_EQ(reply_error(row[reader]), read) << name << " " << reader;
    if (row.contains("fs_write")) {
      EXPECT_EQ(reply_error(row["fs_write"]),
                fmt::format("failed to write file at path: {} with error: not a regular file", path))
          << name;
    }
  }
  // A refused icon leaves no tray behind.
  EXPECT_EQ(reply_value(t["left"]["tray"]), nullptr);
  // The huge file was never read into the window's process.
  EXPECT_LT(record().peak_after_kib - record().peak_before_kib, uint64_t{64} << 10) << "KiB more at the peak";
  // The sparse file is as it was.
  EXPECT_EQ(fs::file_size(files().huge), uint64_t{1} << 30);
}

TEST_F(PageFileReads, AGoodPictureIsReadThroughEachReader) {
  const Json& g = seen("table")["good"];
  ASSERT_TRUE(g.is_object()) << seen("table");
  EXPECT_EQ(reply_value(g["size"]), Json({{"width", 3}, {"height", 2}})) << g;
  for (const char* reader : {"icon", "tray", "items"}) EXPECT_TRUE(reply_value(g[reader]).is_array()) << reader << ": " << g;
}

}  // namespace
}  // namespace velmo
