#include "support/fake_platform.hpp"

namespace velmo::testing {

namespace {

constexpr const char* kNoServiceManagerText = "no service manager in this test";

}  // namespace

std::unique_ptr<platform::KeySink> FakeKeySinks::make_sink() {
  if (make) return make();
  // The real sink without a display: every open fails with the real text.
  return platform::make_xtest_key_sinks(platform::fixed_environment({}))->make_sink();
}

void FakeRunner::record(const platform::SpawnSpec& spec) {
  std::lock_guard lk(mu_);
  asked_.push_back(spec);
}

std::vector<platform::SpawnSpec> FakeRunner::asked_specs() const {
  std::lock_guard lk(mu_);
  return asked_;
}

std::vector<std::vector<std::string>> FakeRunner::asked() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : asked_specs()) {
    std::vector<std::string> line{s.program};
    line.insert(line.end(), s.args.begin(), s.args.end());
    out.push_back(std::move(line));
  }
  return out;
}

platform::RunResult FakeRunner::run(const platform::SpawnSpec& spec, const platform::RunLimits& limits) {
  record(spec);
  if (run_script)
    if (auto r = run_script(spec)) return std::move(*r);
  return real_->run(spec, limits);
}

platform::Started FakeRunner::start(const platform::SpawnSpec& spec) {
  record(spec);
  if (start_script)
    if (auto r = start_script(spec)) return std::move(*r);
  return real_->start(spec);
}

platform::Started FakeRunner::start_to_files(const platform::SpawnSpec& spec, int stdout_fd, int stderr_fd) {
  record(spec);
  if (start_script)
    if (auto r = start_script(spec)) return std::move(*r);
  return real_->start_to_files(spec, stdout_fd, stderr_fd);
}

std::string FakeRunner::replace_this_process(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<std::string> line{program};
  line.insert(line.end(), argv.begin(), argv.end());
  std::lock_guard lk(mu_);
  replaced_.push_back(std::move(line));
  return kNotReplaced;
}

std::vector<std::vector<std::string>> FakeRunner::replaced() const {
  std::lock_guard lk(mu_);
  return replaced_;
}

int FakeFiles::step(std::string_view name) {
  steps.emplace_back(name);
  return fail ? fail(name) : 0;
}

int FakeFiles::place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
                             bool make_folders, platform::Place& out, std::vector<platform::MadeFolder>* made) {
  if (int err = step("place_beneath")) return err;
  return real_->place_beneath(folder, below, follow_last, make_folders, out, made);
}

void FakeFiles::make_missing_folders(const std::string& folder, std::vector<platform::MadeFolder>& made) {
  if (step("make_missing_folders") == 0) real_->make_missing_folders(folder, made);
}

void FakeFiles::remove_made_folders(std::vector<platform::MadeFolder>& made) {
  if (step("remove_made_folders") == 0) real_->remove_made_folders(made);
}

int FakeFiles::stat(const platform::Place& p, bool follow_last, struct stat& st) {
  if (int err = step("stat")) return err;
  return real_->stat(p, follow_last, st);
}

int FakeFiles::fstat(int fd, struct stat& st) {
  if (int err = step("fstat")) return err;
  return real_->fstat(fd, st);
}

int FakeFiles::real_path(const std::string& path, std::string& out) {
  if (int err = step("real_path")) return err;
  return real_->real_path(path, out);
}

int FakeFiles::open(const platform::Place& p, platform::OpenFor how, platform::OpenFile& out) {
  if (int err = step("open")) return err;
  return real_->open(p, how, out);
}

int FakeFiles::read_all(int fd, std::string& out) {
  if (int err = step("read_all")) return err;
  return real_->read_all(fd, out);
}

int FakeFiles::read_length(int fd, uint64_t& out) {
  if (int err = step("read_length")) return err;
  return real_->read_length(fd, out);
}

int FakeFiles::write(int fd, std::string_view data, std::optional<uint64_t> at) {
  if (int err = step("write")) {
    if (partial_write && data.size() > partial_write) (void)real_->write(fd, data.substr(0, partial_write), at);
    return err;
  }
  return real_->write(fd, data, at);
}

int FakeFiles::truncate(int fd, uint64_t length) {
  if (int err = step("truncate")) return err;
  return real_->truncate(fd, length);
}

int FakeFiles::sync(int fd) {
  if (int err = step("sync")) return err;
  return real_->sync(fd);
}

int FakeFiles::close(core::UniqueFd& fd) {
  // The descriptor is closed all the same, as close(2) closes it whatever it answers.
  if (int err = step("close")) {
    fd.reset();
    return err;
  }
  return real_->close(fd);
}

int FakeFiles::open_temporary(const platform::Place& p, std::string& name, core::UniqueFd& out) {
  if (int err = step("open_temporary")) return err;
  return real_->open_temporary(p, name, out);
}

int FakeFiles::take_on(int fd, const platform::OpenFile& like) {
  if (int err = step("take_on")) return err;
  return real_->take_on(fd, like);
}

int FakeFiles::set_mode(int fd, mode_t mode) {
  if (int err = step("set_mode")) return err;
  return real_->set_mode(fd, mode);
}

int FakeFiles::set_owner(int fd, uid_t uid, gid_t gid) {
  if (int err = step("set_owner")) return err;
  return real_->set_owner(fd, uid, gid);
}

int FakeFiles::copy_attributes(int from, int to) {
  if (int err = step("copy_attributes")) return err;
  return real_->copy_attributes(from, to);
}

int FakeFiles::open_folder(const std::string& path, bool no_links, core::UniqueFd& out) {
  if (int err = step("open_folder")) return err;
  return real_->open_folder(path, no_links, out);
}

int FakeFiles::exchange(int dir, const std::string& a, const std::string& b) {
  if (int err = step("exchange")) return err;
  return real_->exchange(dir, a, b);
}

int FakeFiles::rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (int err = step("rename_noreplace")) return err;
  return real_->rename_noreplace(from_dir, from, to_dir, to);
}

int FakeFiles::rename(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (int err = step("rename")) return err;
  return real_->rename(from_dir, from, to_dir, to);
}

int FakeFiles::unlink(int dir, const std::string& name) {
  if (int err = step("unlink")) return err;
  return real_->unlink(dir, name);
}

int FakeFiles::remove(const platform::Place& p) {
  if (int err = step("remove")) return err;
  return real_->remove(p);
}

platform::RunResult NoServices::run_status(const std::string& name, size_t, size_t) {
  asked.push_back(name);
  platform::RunResult r;
  r.failure = platform::RunResult::Failure::Start;
  r.error = kNoServiceManagerText;
  return r;
}

std::unique_ptr<FakePlatform> make_fake_platform(std::map<std::string, std::string> env) {
  auto f = std::make_unique<FakePlatform>();
  platform::Platform& b = f->bundle;
  b.clock = f->clock;
  b.monotonic = f->monotonic;
  b.env = platform::fixed_environment(std::move(env));
  b.foreground = f->foreground;
  b.accessibility = std::make_shared<NoAccessibility>();
  b.keys = f->keys;
  b.opener = f->opener;
  b.files = f->files;
  b.runner = f->runner;
  b.processes = f->processes;
  b.services = f->services;
  return f;
}

}  // namespace velmo::testing
