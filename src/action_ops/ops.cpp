#include "action_ops/ops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "action_ops/gate.hpp"
#include "action_ops/text_forms.hpp"
#include "action_ops/undo.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/status.hpp"
#include "core/text.hpp"
#include "perception/journal.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/service_manager.hpp"

using namespace velmo::core;

namespace velmo::action_ops {

namespace fs = std::filesystem;
using perception::ActionRecord;

namespace {

class Stopwatch {
 public:
  uint64_t ms() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};


void throw_if_refused(const GateResult& g) {
  if (!g.passed) fail(g.refusal);
}

bool can_stat(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ActionRecord base_row(std::string category, std::string verb, std::string risk) {
  ActionRecord r;
  r.category = std::move(category);
  r.verb = std::move(verb);
  r.risk = std::move(risk);
  r.approved = true;
  return r;
}

// Passes the gate of `category` for `gate_targets` (throwing its refusal) and starts the row of a
// write to `target` with the scope that allowed it.
// `allow_paths`, when asked for, receives the folders of the grant that passed it.
ActionRecord gated_row(store::Store& store, const perception::KillSwitch& kill, const std::string& category, std::string verb,
                       const std::vector<std::string>& gate_targets, std::string target, std::string_view token,
                       std::optional<std::string>* allow_paths = nullptr) {
  GateResult g = action_gate(store, kill, category, gate_targets, token);
  throw_if_refused(g);
  if (allow_paths) *allow_paths = g.allow_paths;
  ActionRecord row = base_row(category, std::move(verb), "WRITE");
  row.target = quoted_name(target);
  row.scope_grant = g.scope;
  return row;
}

}  // namespace

// ---- launching and command lines ------------------------------------------------------------------

std::string command_text(std::string_view program, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  return fmt::format("{} {}", program, joined);
}

std::optional<std::string_view> deny_match(std::string_view cmd) {
  std::string lowered = text::lower(cmd);
  for (auto p : kDenyPatterns)
    if (lowered.find(p) != std::string::npos) return p;
  return std::nullopt;
}

OJson open_app(store::Store& store, const perception::KillSwitch& kill, platform::ProcessRunner& runner, const OpenAppArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  require_no_nul("args", a.args);
  require_no_nul("cwd", a.cwd);
  ActionRecord row = gated_row(store, kill, "open_app", "spawn", {a.path}, a.path, a.token);
  OJson out = OJson::object();
  if (!can_stat(a.path)) {
    std::string err = core::format(kPathNotFoundText, a.path);
    const uint64_t ms = sw.ms();
    row.error = err;
    row.duration_ms = static_cast<int64_t>(ms);
    perception::journal_insert_action(store, row);
    out["ok"] = false;
    out["pid"] = nullptr;
    out["error"] = err;
    out["duration_ms"] = ms;
    return out;
  }
  const std::vector<std::string> args = a.args.value_or(std::vector<std::string>{});
  platform::SpawnSpec spec;
  spec.program = a.path;
  spec.args = args;
  spec.cwd = a.cwd;
  spec.search_path = false;
  platform::Started s = runner.start(spec);
  row.command = quoted_command(a.path, args);
  row.rollback = kOpenAppRollback;
  if (s.pid) {
    row.exit_code = 0;
  } else {
    row.error = s.error;
  }
  uint64_t ms = sw.ms();
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  out["ok"] = s.pid.has_value();
  out["pid"] = s.pid ? OJson(*s.pid) : OJson(nullptr);
  out["error"] = s.error ? OJson(*s.error) : OJson(nullptr);
  out["duration_ms"] = ms;
  return out;
}

struct RunCommandCall::Impl {
  Impl(store::Store& s, const perception::KillSwitch& k) : store(s), kill(k) {}
  store::Store& store;
  const perception::KillSwitch& kill;
  Stopwatch sw;
  ActionRecord row = base_row("run_command", "shell", "WRITE");
  platform::SpawnSpec spec;
  platform::RunLimits limits;
};

RunCommandCall::RunCommandCall(store::Store& store, const perception::KillSwitch& kill, const RunCommandArgs& a,
                               std::shared_ptr<platform::RunStop> stop)
    : impl_(std::make_unique<Impl>(store, kill)) {
  ActionRecord& row = impl_->row;
  const Stopwatch& sw = impl_->sw;
  // Before the deny list: it must judge the same text that would be run.
  require_no_nul("program", a.program);
  require_no_nul("args", a.args);
  require_no_nul("cwd", a.cwd);
  const std::string cmd = command_text(a.program, a.args);
  // The row shows each argument apart and every hidden character, as the approval card did.
  row.command = quoted_command(a.program, a.args);
  if (auto hit = deny_match(cmd)) {
    std::string err = core::format(kBannedText, *hit);
    row.approved = false;
    row.error = err;
    row.duration_ms = static_cast<int64_t>(sw.ms());
    perception::journal_insert_action(store, row);
    fail(err);
  }
  GateResult g = action_gate(store, kill, "run_command", std::optional<std::string>(), a.token);
  throw_if_refused(g);
  row.scope_grant = g.scope;

  platform::SpawnSpec& spec = impl_->spec;
  spec.program = a.program;
  spec.args = a.args;
  spec.cwd = a.cwd;
  // What the program leaves running carries this, so the kill switch and quitting find it.
  spec.env[kill.action_env_name()] = kill.action_env_value();
  // And it runs beneath a keeper that holds all it starts, whatever that does to leave.
  spec.hold_tag = kill.action_env_value();
  platform::RunLimits& limits = impl_->limits;
  limits.timeout_ms = a.timeout_ms.value_or(kDefaultRunTimeoutMs);
  limits.stdout_limit = kRunStdoutLimit;
  limits.stderr_limit = kRunStderrLimit;
  limits.stop = std::move(stop);
}

RunCommandCall::~RunCommandCall() = default;

const platform::SpawnSpec& RunCommandCall::spec() const { return impl_->spec; }
const platform::RunLimits& RunCommandCall::limits() const { return impl_->limits; }

OJson RunCommandCall::finish(const platform::RunResult& r) {
  store::Store& store = impl_->store;
  const perception::KillSwitch& kill = impl_->kill;
  ActionRecord& row = impl_->row;
  const Stopwatch& sw = impl_->sw;
  using F = platform::RunResult::Failure;
  if (r.stopped && r.failure == F::None) {
    // Ended by the kill switch or by quitting (or kept from starting): the row says so, and the call
    // fails rather than handing back a half-run result as if the program had finished.
    const std::string why = kill.stopped_text();
    row.exit_code = r.exit_code;
    row.error = why;
    row.duration_ms = static_cast<int64_t>(sw.ms());
    perception::journal_insert_action(store, row);
    fail(why);
  }
  if (r.failure == F::Collect) fail(r.error);
  OJson out = OJson::object();
  // Not started, or its keeper was lost so its result is unknown: the row and the answer say what
  // happened, and claim no exit code; a lost run answers the output it had.
  if (r.failure == F::Start || r.failure == F::Status || r.failure == F::Unknown) {
    uint64_t ms = sw.ms();
    row.error = r.error;
    row.duration_ms = static_cast<int64_t>(ms);
    perception::journal_insert_action(store, row);
    out["ok"] = false;
    out["exit_code"] = nullptr;
    out["stdout"] = platform::captured_text(r.out, r.out_clipped, kRunStdoutLimit, text::kTruncatedMarker);
    out["stderr"] = platform::captured_text(r.err, r.err_clipped, kRunStderrLimit, text::kTruncatedMarker);
    out["duration_ms"] = ms;
    out["timed_out"] = false;
    out["error"] = r.error;
    return out;
  }
  std::string so = platform::captured_text(r.out, r.out_clipped, kRunStdoutLimit, text::kTruncatedMarker);
  std::string se = platform::captured_text(r.err, r.err_clipped, kRunStderrLimit, text::kTruncatedMarker);
  bool ok = !r.timed_out && r.exit_code && *r.exit_code == 0;
  uint64_t ms = sw.ms();
  row.exit_code = r.exit_code;
  if (r.timed_out) row.error = std::string(kTimeoutText);
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  out["ok"] = ok;
  out["exit_code"] = r.exit_code ? OJson(*r.exit_code) : OJson(nullptr);
  out["stdout"] = so;
  out["stderr"] = se;
  out["duration_ms"] = ms;
  out["timed_out"] = r.timed_out;
  out["error"] = r.timed_out ? OJson(kTimeoutText) : OJson(nullptr);
  return out;
}

OJson run_command(store::Store& store, const perception::KillSwitch& kill, platform::ProcessRunner& runner, const RunCommandArgs& a,
                  std::shared_ptr<platform::RunStop> stop) {
  RunCommandCall call(store, kill, a, std::move(stop));
  return call.finish(runner.run(call.spec(), call.limits()));
}

// ---- files ----------------------------------------------------------------------------------------

namespace {

OJson file_result(bool ok, const std::optional<std::string>& error, uint64_t ms,
                  const std::optional<std::string>& rollback) {
  OJson out = OJson::object();
  out["ok"] = ok;
  out["error"] = error ? OJson(*error) : OJson(nullptr);
  out["duration_ms"] = ms;
  out["rollback"] = rollback ? OJson(*rollback) : OJson(nullptr);
  return out;
}

OJson finish_file_op(store::Store& store, ActionRecord& row, const Stopwatch& sw, bool ok,
                     const std::optional<std::string>& error,
                     const std::optional<std::string>& rollback) {
  uint64_t ms = sw.ms();
  if (ok) row.exit_code = 0;
  row.error = error;
  row.rollback = rollback;
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  // The row writes out the hidden characters of a rollback naming a path; the answer does too.
  return file_result(ok, error, ms, rollback ? std::optional<std::string>(visible_text(*rollback)) : std::nullopt);
}

}  // namespace

namespace {

constexpr const char* kFileOps = "file_ops";

// An action under a granted folder found that its path, read after its links, leaves the folder
// (or names a file whose other names may lie outside it): refused with the gate's own text, and
// journalled as refused, naming the path.
[[noreturn]] void refuse_outside_grant(store::Store& store, ActionRecord& row, const Stopwatch& sw) {
  const std::string err = core::format(kScopeMissingText, kFileOps);
  row.approved = false;
  row.exit_code = std::nullopt;
  row.error = err;
  row.rollback = std::nullopt;
  row.duration_ms = static_cast<int64_t>(sw.ms());
  perception::journal_insert_action(store, row);
  fail(err);
}

// The text of a file operation's failure.
std::string failure_text(int err, const std::string& path) {
  if (err == platform::kNotRegularFile) return core::format(kNotRegularFileText, path);
  return platform::errno_text(err);
}

// The place of `path` beneath the folder the grant holds it under (see platform::Files::place_beneath).
// Answers 0, an errno value or a platform outcome.
int granted_place(platform::Files& files, const std::string& allow_paths, const std::string& path, bool follow_last,
                  bool make_folders, platform::Place& out, std::vector<platform::MadeFolder>* made = nullptr) {
  auto folder = granted_folder(allow_paths, path);
  if (!folder) return platform::kLeavesFolder;
  return files.place_beneath(folder->folder, folder->below, follow_last, make_folders, out, made);
}

// The text ends where a folder's name is wanted ("x/", "x/.", "x/.."): the system takes it for a
// folder, although the grant's reading of the path drops the ending.
bool names_a_folder(const std::string& path) {
  fs::path p(path);
  return !p.has_filename() || p.filename() == "." || p.filename() == "..";
}

}  // namespace

OJson file_move(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileMoveArgs& a) {
  Stopwatch sw;
  require_no_nul("from", a.from);
  require_no_nul("to", a.to);
  // Both ends: a grant for one folder must not let a rename overwrite a file outside it.
  std::optional<std::string> granted;
  ActionRecord row = gated_row(store, kill, kFileOps, "move", {a.from, a.to}, a.from, a.token, &granted);
  struct stat st;
  if (files.stat(platform::place_of_path(a.from), /*follow_last=*/true, st) != 0)
    return finish_file_op(store, row, sw, false, core::format(kSourceMissingText, a.from), std::nullopt);
  row.command = core::format(kMoveCommand, quoted_name(a.from), quoted_name(a.to));
  if (granted) {
    platform::Place from, to;
    std::vector<platform::MadeFolder> made;
    int err = granted_place(files, *granted, a.from, /*follow_last=*/false, /*make_folders=*/false, from);
    if (!err) err = granted_place(files, *granted, a.to, /*follow_last=*/false, /*make_folders=*/true, to, &made);
    if (err == platform::kLeavesFolder) {
      files.remove_made_folders(made);
      refuse_outside_grant(store, row, sw);
    }
    if (!err && (names_a_folder(a.from) || names_a_folder(a.to)) &&
        (files.stat(from, from.follow, st) != 0 || !S_ISDIR(st.st_mode)))
      err = ENOTDIR;
    if (!err) err = platform::rename_place(files, from, to);
    if (err) {
      files.remove_made_folders(made);
      return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
    }
    return finish_file_op(store, row, sw, true, std::nullopt, core::format(kMoveRollback, a.to, a.from));
  }
  fs::path to(a.to);
  std::vector<platform::MadeFolder> made;
  if (to.has_parent_path()) files.make_missing_folders(to.parent_path().string(), made);
  if (int err = files.rename(AT_FDCWD, a.from, AT_FDCWD, a.to)) {
    // The folders made for it are removed again, innermost first (only while they are empty).
    files.remove_made_folders(made);
    return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
  }
  return finish_file_op(store, row, sw, true, std::nullopt, core::format(kMoveRollback, a.to, a.from));
}

namespace {

// The path as the gate judged it: "." and ".." resolved by text and no trailing separator. The
// system would resolve "link/" and "link/." through the link to the folder it points to; this way
// they name the link itself.
fs::path lexical_target(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The content a write replaces, read whole for its undo where that is possible and small enough;
// otherwise its length alone (for the rollback text) and why no undo is offered.
struct OldContent {
  std::optional<std::string> bytes;
  std::optional<uint64_t> length;
  std::optional<std::string> why_not;
};

OldContent read_old_content(platform::Files& files, const platform::Place& place, const struct stat& st) {
  OldContent r;
  if (!S_ISREG(st.st_mode)) return r;  // the write refuses it
  const auto too_large = [&](uint64_t n) {
    r.length = n;
    r.why_not = core::format(kNoUndoTooLargeText, n, kUndoOldMax);
  };
  if (static_cast<uint64_t>(st.st_size) > kUndoOldMax) {
    too_large(platform::read_length(files, place).value_or(static_cast<uint64_t>(st.st_size)));
    return r;
  }
  platform::OpenFile file;
  std::string data;
  int err = files.open(place, platform::OpenFor::Read, file);
  if (!err) err = files.read_all(file.fd.get(), data);
  if (err) {
    r.why_not = core::format(kNoUndoUnreadableText, err == platform::kNotRegularFile ? std::string("not a regular file") : platform::errno_text(err));
    return r;
  }
  if (data.size() > kUndoOldMax) {
    too_large(data.size());
    return r;
  }
  r.length = data.size();
  r.bytes = std::move(data);
  return r;
}

struct UndoOffer {
  std::optional<std::string> key, note;
};

// A path given as text split into its folder ("." when it names none) and its last name.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  fs::path p(path);
  std::string folder = p.parent_path().string();
  return {folder.empty() ? std::string(".") : folder, p.filename().string()};
}

// The folder of a file found by descriptor: the place of `name` in it, follow off.
platform::Place place_in(core::UniqueFd folder, std::string name) {
  platform::Place p;
  p.dir = std::move(folder);
  p.name = std::move(name);
  p.follow = false;
  return p;
}

// The identity of the folder the write left its file in, found by descriptor; none when the name
// there does not hold the file `now` (it changed meanwhile, so the undo will not find it either).
void note_folder(platform::Files& files, const platform::Place& place, const std::string& path, bool was_link,
                 const struct stat& now, UndoRecord& rec) {
  platform::Place found;
  struct stat folder;
  if (place.dir) {
    // Found beneath a grant: the place is the file's folder already.
    if (files.fstat(place.dir.get(), folder) != 0) return;
    rec.dir_dev = folder.st_dev;
    rec.dir_ino = folder.st_ino;
    return;
  }
  std::string target = path;
  if (was_link && files.real_path(path, target) != 0) return;
  auto [folder_text, name] = folder_and_name(target);
  core::UniqueFd fd;
  if (files.open_folder(folder_text, /*no_links=*/false, fd) != 0 || files.fstat(fd.get(), folder) != 0) return;
  found = place_in(std::move(fd), name);
  struct stat there;
  if (files.stat(found, /*follow_last=*/false, there) != 0 || !same_file(there, now)) return;
  rec.dir_dev = folder.st_dev;
  rec.dir_ino = folder.st_ino;
}

// Keeps what the undo of a successful write needs: the file's identity as the write left it, the
// folder it lies in, the digest of what it wrote, and for a replaced file the bytes it held
// (`old`; null for a new file) with its identity, permission bits and owner (`before`).
UndoOffer keep_undo(store::Store& store, platform::Files& files, const platform::Place& place, const std::string& path,
                    const std::string& content, const OldContent* old, const struct stat& before) {
  UndoOffer offer;
  if (old && !old->bytes) {
    offer.note = old->why_not;
    return offer;
  }
  UndoRecord rec;
  struct stat now, at_name;
  if (int err = files.stat(place, place.follow, now)) {
    offer.note = core::format(kNoUndoNotKeptText, platform::errno_text(err));
    return offer;
  }
  rec.path = path;
  rec.was_link = files.stat(place, /*follow_last=*/false, at_name) == 0 && S_ISLNK(at_name.st_mode);
  rec.dev = now.st_dev;
  rec.ino = now.st_ino;
  rec.size = content.size();
  rec.digest = content_digest(content);
  note_folder(files, place, path, rec.was_link, now, rec);
  if (old) {
    rec.old = *old->bytes;
    rec.mode = before.st_mode & 07777;
    rec.uid = before.st_uid;
    rec.gid = before.st_gid;
    rec.old_dev = before.st_dev;
    rec.old_ino = before.st_ino;
  }
  core::Result<std::string> kept = keep_undo_record(store, std::move(rec));
  if (kept)
    offer.key = kept.value();
  else
    offer.note = core::format(kNoUndoNotKeptText, kept.error());
  return offer;
}

// Why the file at `place` (never followed) is not what the write left, if so; `opened`, when
// given, receives the file as checked.
std::optional<std::string> undo_refusal(platform::Files& files, const platform::Place& place, const UndoRecord& rec,
                                        platform::OpenFile* opened = nullptr) {
  struct stat at_name;
  if (int err = files.stat(place, /*follow_last=*/false, at_name))
    return err == ENOENT ? std::string(kUndoGoneText) : core::format(kUndoUncheckedText, platform::errno_text(err));
  if (S_ISDIR(at_name.st_mode)) return std::string(kUndoFolderText);
  if (S_ISLNK(at_name.st_mode)) return std::string(kUndoLinkText);
  if (!S_ISREG(at_name.st_mode)) return std::string(kUndoNotFileText);
  // What is read is what is judged: the open file's own identity, size and content.
  platform::OpenFile file;
  std::string data;
  int err = files.open(place, platform::OpenFor::Read, file);
  if (err == platform::kNotRegularFile) return std::string(kUndoNotFileText);
  if (err == ELOOP) return std::string(kUndoLinkText);
  if (!err && (file.st.st_dev != rec.dev || file.st.st_ino != rec.ino || static_cast<uint64_t>(file.st.st_size) != rec.size))
    return std::string(kUndoChangedText);
  // Putting the old bytes in under this name would part it from the file's other names.
  if (!err && file.st.st_nlink > 1) return std::string(kUndoSharedText);
  if (!err) err = files.read_all(file.fd.get(), data);
  if (err) return core::format(kUndoUncheckedText, platform::errno_text(err));
  if (data.size() != rec.size || content_digest(data) != rec.digest) return std::string(kUndoChangedText);
  if (opened) *opened = std::move(file);
  return std::nullopt;
}

// Where an undo acts: the file's folder, opened once, and its name there (never followed), with
// the folder's text for naming a file kept beside it.
struct UndoPlace {
  platform::Place place;
  std::string folder_text;
};

// Finds the place of an undo once, by descriptor. Under a grant beneath its folder; for an approval
// the folder the write wrote in, as its identity was kept (a record without it: a path with no
// link on it). Answers the refusal otherwise; kLeavesFolder (as text "") for a path leaving a grant.
std::optional<std::string> find_undo_place(platform::Files& files, const std::optional<std::string>& granted,
                                           const std::string& path, const UndoRecord& rec, UndoPlace& out,
                                           bool& leaves_grant) {
  leaves_grant = false;
  if (names_a_folder(path)) return std::string(kUndoFolderText);
  if (granted) {
    int err = granted_place(files, *granted, path, /*follow_last=*/true, /*make_folders=*/false, out.place);
    if (err == platform::kLeavesFolder) {
      leaves_grant = true;
      return std::string();
    }
    if (err == ENOENT) return std::string(kUndoGoneText);
    if (err == EISDIR || (!err && !out.place.dir)) return std::string(kUndoFolderText);
    if (err) return platform::errno_text(err);
    out.folder_text = folder_and_name(path).first;
  } else {
    std::string target = path;
    if (rec.was_link) {
      // The write went through a link at the name: it must still be one, and the file it leads
      // to is judged in its own folder.
      struct stat at_name;
      if (int err = files.stat(platform::place_of_path(path), /*follow_last=*/false, at_name))
        return err == ENOENT ? std::string(kUndoGoneText) : core::format(kUndoUncheckedText, platform::errno_text(err));
      if (S_ISDIR(at_name.st_mode)) return std::string(kUndoFolderText);
      if (!S_ISLNK(at_name.st_mode)) return std::string(kUndoChangedText);
      if (int err = files.real_path(path, target))
        return err == ENOENT ? std::string(kUndoGoneText) : core::format(kUndoUncheckedText, platform::errno_text(err));
    }
    auto [folder_text, name] = folder_and_name(target);
    core::UniqueFd fd;
    const bool known = rec.dir_dev && rec.dir_ino;
    if (int err = files.open_folder(folder_text, /*no_links=*/!known, fd)) {
      if (err == ELOOP) return std::string(kUndoLinkOnPathText);
      if (err == ENOENT) return std::string(kUndoGoneText);
      if (err == ENOTDIR) return std::string(kUndoFolderChangedText);
      return core::format(kUndoUncheckedText, platform::errno_text(err));
    }
    if (known) {
      struct stat folder;
      if (int err = files.fstat(fd.get(), folder)) return core::format(kUndoUncheckedText, platform::errno_text(err));
      if (folder.st_dev != *rec.dir_dev || folder.st_ino != *rec.dir_ino) return std::string(kUndoFolderChangedText);
    }
    out.place = place_in(std::move(fd), name);
    out.folder_text = folder_text;
  }
  if (rec.dir_dev && rec.dir_ino && granted) {
    struct stat folder;
    if (int err = files.fstat(out.place.dir.get(), folder)) return core::format(kUndoUncheckedText, platform::errno_text(err));
    if (folder.st_dev != *rec.dir_dev || folder.st_ino != *rec.dir_ino) return std::string(kUndoFolderChangedText);
  }
  return std::nullopt;
}

// A free private name beside `name` for a file the undo moves aside.
std::string aside_name(const std::string& name) {
  std::random_device rd;
  return fmt::format(".{}.velmo-{:08x}", name, rd());
}

// Removes `name` beside `in` only while it is still the file `st`.
void unlink_if_same(platform::Files& files, const platform::Place& in, const std::string& name, const struct stat& st) {
  struct stat now;
  if (files.stat(platform::sibling(in, name), /*follow_last=*/false, now) != 0 || !same_file(now, st)) return;
  (void)files.unlink(in.dirfd(), name);
}

}  // namespace

OJson file_delete(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileDeleteArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  std::optional<std::string> granted;
  ActionRecord row = gated_row(store, kill, kFileOps, "delete", {a.path}, a.path, a.token, &granted);
  // Whether anything is there is asked of the path as given, as the system resolves it: "x/.."
  // names nothing when x is a file or missing, "f/" nothing when f is a file.
  struct stat st;
  if (files.stat(platform::place_of_path(a.path), /*follow_last=*/true, st) != 0)
    return finish_file_op(store, row, sw, false, core::format(kPathMissingText, a.path), std::nullopt);
  // What is removed is the path the gate admitted: under a grant, found beneath its folder.
  platform::Place place;
  if (granted) {
    int err = granted_place(files, *granted, a.path, /*follow_last=*/false, /*make_folders=*/false, place);
    if (err == platform::kLeavesFolder) refuse_outside_grant(store, row, sw);
    if (err) return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
  } else {
    place = platform::place_of_path(lexical_target(a.path).string());
  }
  // It must be what the system found: a ".." after a link to a folder leads the system to the
  // parent of the link's target, elsewhere than the text.
  struct stat tst;
  if (files.stat(place, /*follow_last=*/true, tst) != 0 || !same_file(st, tst))
    return finish_file_op(store, row, sw, false, core::format(kDeleteThroughLinkText, a.path), std::nullopt);
  if (int err = files.remove(place))
    return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
  return finish_file_op(store, row, sw, true, std::nullopt, std::string(kDeleteRollback));
}

OJson file_write(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileWriteArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  std::optional<std::string> granted;
  ActionRecord row = gated_row(store, kill, kFileOps, a.append ? "append" : "write", {a.path}, a.path, a.token, &granted);
  // The folders made on the way to the file: a write that fails or is refused removes them again
  // (innermost first, only while they are empty).
  std::vector<platform::MadeFolder> made;
  const auto failed = [&](const std::string& error) {
    files.remove_made_folders(made);
    return finish_file_op(store, row, sw, false, error, std::nullopt);
  };
  const auto refused = [&] {
    files.remove_made_folders(made);
    refuse_outside_grant(store, row, sw);
  };
  platform::Place place;
  if (granted) {
    if (names_a_folder(a.path)) return failed(platform::errno_text(EISDIR));
    int err = granted_place(files, *granted, a.path, /*follow_last=*/true, /*make_folders=*/true, place, &made);
    if (err == platform::kLeavesFolder) refused();
    if (err) return failed(platform::errno_text(err));
  } else {
    fs::path p(a.path);
    if (p.has_parent_path()) files.make_missing_folders(p.parent_path().string(), made);
    place = platform::place_of_path(a.path);
  }
  // Only plain files are written: a device, pipe or socket (or a link to one) is left as it is.
  struct stat st;
  const bool existed = files.stat(place, place.follow, st) == 0;
  if (existed && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return failed(core::format(kNotRegularFileText, a.path));
  // Under a grant a file with other names is not written: they may lie outside the folder.
  const bool sole_name = granted.has_value();
  std::optional<uint64_t> previous;
  OldContent old;
  int err = 0;
  if (a.append) {
    err = platform::append_file(files, place, a.content, sole_name);
  } else if (existed) {
    old = read_old_content(files, place, st);
    previous = old.length;
    err = platform::replace_file(files, place, a.content, sole_name);
  } else {
    err = platform::create_file(files, place, a.content);
  }
  if (err == platform::kSharedFile || err == platform::kLeavesFolder) refused();
  if (err) return failed(failure_text(err, a.path));
  std::optional<std::string> rollback;
  if (!existed)
    rollback = core::format(kNewFileRollback, a.path);
  else if (!a.append && previous)
    rollback = core::format(kReplacedRollback, *previous);
  if (a.append) return finish_file_op(store, row, sw, true, std::nullopt, rollback);
  UndoOffer undo = keep_undo(store, files, place, a.path, a.content, existed ? &old : nullptr, st);
  OJson out = finish_file_op(store, row, sw, true, std::nullopt, rollback);
  out["undo"] = undo.key ? OJson(*undo.key) : OJson(nullptr);
  out["undo_note"] = undo.note ? OJson(*undo.note) : OJson(nullptr);
  return out;
}

namespace {

// What came of putting the old bytes in or taking the new file out.
struct UndoDone {
  bool ok = false;
  std::string error;
};

UndoDone undo_refused(std::string why) { return UndoDone{false, std::move(why)}; }

// After a swap or move aside found something else than what the write left: the text that says so
// (an unreadable file says why it could not be checked).
std::string changed_while(const std::string& why) {
  if (why == kUndoChangedText || why == kUndoFolderText || why == kUndoLinkText || why == kUndoNotFileText ||
      why == kUndoGoneText || why == kUndoSharedText)
    return kUndoChangedWhileText;
  return why;
}

std::string kept_beside(const UndoPlace& at, const std::string& name) {
  return core::format(kUndoChangedWhileKeptText, visible_text((fs::path(at.folder_text) / name).string()));
}

// Puts the old bytes in: written to a private file beside the name with the old file's permission
// bits and owner, swapped in for what the name holds in one step, and what came out checked; if
// that is not what the write left it is swapped back. `current` is the file as checked before.
UndoDone put_back_old(store::Store& store, platform::Files& files, const UndoPlace& at, const UndoRecord& rec,
                      const platform::OpenFile& current) {
  const platform::Place& place = at.place;
  std::string tmp;
  core::UniqueFd out;
  if (int err = files.open_temporary(place, tmp, out)) return undo_refused(platform::errno_text(err));
  struct stat made;
  if (int err = files.stat(platform::sibling(place, tmp), /*follow_last=*/false, made)) {
    out.reset();
    (void)files.unlink(place.dirfd(), tmp);
    return undo_refused(platform::errno_text(err));
  }
  const auto discard = [&](std::string why) {
    out.reset();
    unlink_if_same(files, place, tmp, made);
    return undo_refused(std::move(why));
  };
  // Never wider than the old file: its bits, or for a record kept without them the narrower of
  // the current bits and the owner's read and write.
  mode_t mode = rec.mode ? static_cast<mode_t>(*rec.mode) : (current.st.st_mode & 0600);
  if (rec.uid && rec.gid) {
    const auto uid = static_cast<uid_t>(*rec.uid);
    const auto gid = static_cast<gid_t>(*rec.gid);
    // The owner can be given back by the system's administrator only; the group where the user
    // belongs to it. What cannot be given back gets none of its access: a group the file cannot
    // have no group bits, and a file of another owner no set-id bits.
    bool owner = made.st_uid == uid, group = made.st_gid == gid;
    if ((!owner || !group) && files.set_owner(out.get(), uid, gid) == 0) owner = group = true;
    if (!group && files.set_owner(out.get(), static_cast<uid_t>(-1), gid) == 0) group = true;
    if (!group) mode &= ~static_cast<mode_t>(070 | S_ISGID);
    if (!owner) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  // Labels and ACL as the file carries them (the permission bits below bound an ACL's entries).
  (void)files.copy_attributes(current.fd.get(), out.get());
  int err = files.write(out.get(), *rec.old, std::nullopt);
  if (!err) err = files.set_mode(out.get(), mode);
  if (!err) err = files.sync(out.get());
  if (int closed = files.close(out); closed && !err) err = closed;
  if (err) return discard(platform::errno_text(err));

  err = files.exchange(place.dirfd(), tmp, place.name);
  if (platform::is_unsupported(err)) return discard(kUndoNoExchangeText);
  if (err == ENOENT) return discard(kUndoGoneText);
  if (err) return discard(platform::errno_text(err));
  // The name holds the old bytes now; `tmp` what the name held a moment ago.
  if (auto why = undo_refusal(files, platform::sibling(place, tmp), rec)) {
    // Swapped back only while the name still holds the file put in (a save may have landed on it
    // meanwhile: then both stay, the one taken out beside it).
    struct stat now;
    if (files.stat(place, /*follow_last=*/false, now) != 0 || !same_file(now, made) ||
        files.exchange(place.dirfd(), tmp, place.name) != 0)
      return undo_refused(kept_beside(at, tmp));
    unlink_if_same(files, place, tmp, made);
    return undo_refused(changed_while(*why));
  }
  unlink_if_same(files, place, tmp, current.st);
  // A write before this one that left exactly these bytes is found unchanged by its own undo.
  if (rec.old_dev && rec.old_ino) relink_undo_records(store, *rec.old_dev, *rec.old_ino, *rec.old, made.st_dev, made.st_ino);
  return UndoDone{true, {}};
}

// Takes out the file the write made: moved aside to a private name, checked there, then removed;
// anything else is put back at its name.
UndoDone take_out_new(platform::Files& files, const UndoPlace& at, const UndoRecord& rec) {
  const platform::Place& place = at.place;
  std::string aside;
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    aside = aside_name(place.name);
    err = files.rename_noreplace(place.dirfd(), place.name, place.dirfd(), aside);
  }
  if (platform::is_unsupported(err)) return undo_refused(kUndoNoExchangeText);
  if (err == ENOENT) return undo_refused(kUndoGoneText);
  if (err) return undo_refused(platform::errno_text(err));
  if (auto why = undo_refusal(files, platform::sibling(place, aside), rec)) {
    if (files.rename_noreplace(place.dirfd(), aside, place.dirfd(), place.name) != 0) return undo_refused(kept_beside(at, aside));
    return undo_refused(changed_while(*why));
  }
  struct stat taken;
  if (files.stat(platform::sibling(place, aside), /*follow_last=*/false, taken) != 0 || taken.st_dev != rec.dev ||
      taken.st_ino != rec.ino)
    return undo_refused(kept_beside(at, aside));
  if (int e = files.unlink(place.dirfd(), aside)) return undo_refused(platform::errno_text(e));
  return UndoDone{true, {}};
}

}  // namespace

OJson file_undo(store::Store& store, const perception::KillSwitch& kill, platform::Files& files, const FileUndoArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  std::optional<std::string> granted;
  ActionRecord row = gated_row(store, kill, kFileOps, "undo", {a.path}, a.path, a.token, &granted);
  std::optional<UndoRecord> rec = find_undo_record(store, a.undo);
  if (!rec || rec->path != a.path) return finish_file_op(store, row, sw, false, std::string(kUndoNotKeptText), std::nullopt);
  // The row names what the undo carries out: the rollback the write's row named.
  row.command = rec->old ? core::format(kReplacedRollback, rec->old->size()) : core::format(kNewFileRollback, a.path);
  const auto refused = [&](const std::string& why) { return finish_file_op(store, row, sw, false, why, std::nullopt); };
  // Found once; every later step acts on this folder and this name.
  UndoPlace at;
  bool leaves_grant = false;
  if (auto why = find_undo_place(files, granted, a.path, *rec, at, leaves_grant)) {
    if (leaves_grant) refuse_outside_grant(store, row, sw);
    return refused(*why);
  }
  platform::OpenFile current;
  if (auto why = undo_refusal(files, at.place, *rec, &current)) return refused(*why);
  UndoDone done = rec->old ? put_back_old(store, files, at, *rec, current) : take_out_new(files, at, *rec);
  if (!done.ok) return refused(done.error);
  drop_undo_record(store, a.undo);
  return finish_file_op(store, row, sw, true, std::nullopt, std::nullopt);
}

// ---- processes ------------------------------------------------------------------------------------

bool is_protected_process_name(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  while (name.size() >= kExe.size() && name.substr(name.size() - kExe.size()) == kExe)
    name.remove_suffix(kExe.size());
  for (auto p : kProtectedProcessNames)
    if (name == p) return true;
  return false;
}

OJson kill_process(store::Store& store, const perception::KillSwitch& kill, platform::ProcessLister& processes, const KillProcessArgs& a) {
  Stopwatch sw;
  const std::string pid_text = std::to_string(a.pid);
  ActionRecord row = gated_row(store, kill, "kill_process", "kill", {pid_text}, pid_text, a.token);

  const std::vector<platform::ProcessEntry> procs = processes.list();
  const platform::ProcessEntry* found = nullptr;
  for (const auto& p : procs)
    if (p.pid == a.pid) found = &p;

  OJson out = OJson::object();
  // Only pids of the listing are ever signalled: no 0, no -1 after a cast, nothing above pid_max.
  if (!found || a.pid == 0 || a.pid > 2147483647u) {
    std::string err = core::format(kPidNotFoundText, a.pid);
    row.error = err;
    row.rollback = std::string(kKillRollback);
    uint64_t ms = sw.ms();
    row.duration_ms = static_cast<int64_t>(ms);
    perception::journal_insert_action(store, row);
    out["ok"] = false;
    out["killed_name"] = nullptr;
    out["error"] = err;
    out["duration_ms"] = ms;
    return out;
  }
  const std::string name = text::lower(text::lossy_utf8(found->name));
  // The init process of this namespace is critical whatever it is called.
  if (is_protected_process_name(name) || a.pid == 1) {
    std::string err = core::format(kBlockedText, name);
    row.approved = false;
    row.error = err;
    row.duration_ms = static_cast<int64_t>(sw.ms());
    perception::journal_insert_action(store, row);
    fail(err);
  }
  bool sent = ::kill(static_cast<pid_t>(a.pid), SIGKILL) == 0;
  uint64_t ms = sw.ms();
  row.command = name;
  if (sent)
    row.exit_code = 0;
  else
    row.error = std::string(kKillFailedText);
  row.rollback = std::string(kKillRollback);
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  out["ok"] = sent;
  out["killed_name"] = name;
  out["error"] = sent ? OJson(nullptr) : OJson(kKillFailedText);
  out["duration_ms"] = ms;
  return out;
}

// ---- services -------------------------------------------------------------------------------------

namespace {

bool valid_service_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '@' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OJson service_control(store::Store& store, const perception::KillSwitch& kill, platform::ServiceManager& services,
                      const ServiceControlArgs& a) {
  Stopwatch sw;
  require_no_nul("name", a.name);
  GateResult g = action_gate(store, kill, "service_control", std::optional<std::string>(a.name), a.token);
  throw_if_refused(g);
  const char* reverse = nullptr;
  if (a.verb == "start")
    reverse = "stop";
  else if (a.verb == "stop")
    reverse = "start";
  else if (a.verb == "restart")
    reverse = "stop";
  else
    fail(core::format(kUnknownVerbText, a.verb));
  // The name ends up in a command line the user may paste into a shell.
  if (!valid_service_name(a.name)) fail(core::format(kBadServiceNameText, a.name));

  const std::string copy = platform::service_command_line(a.verb, a.name);
  // The permission words are looked for in all of standard error, not only in the part answered.
  platform::RunResult r = services.status(a.name, kServiceStdoutLimit, kServiceStderrHeld);

  bool ok = false, needs_elevation = true;
  std::optional<int> exit_code;
  std::string so, se;
  std::optional<std::string> error;
  if (r.failure == platform::RunResult::Failure::None) {
    so = platform::captured_text(r.out, r.out_clipped, kServiceStdoutLimit, text::kTruncatedMarker);
    ok = !r.timed_out && r.exit_code && *r.exit_code == 0;
    exit_code = r.exit_code;
    if (ok) {
      needs_elevation = false;
    } else {
      std::string low = text::lower(text::lossy_utf8(r.err));
      needs_elevation = low.find("access is denied") != std::string::npos ||
                        low.find("permission denied") != std::string::npos ||
                        r.err.find("5:") != std::string::npos;
    }
    se = platform::captured_text(r.err, r.err_clipped, kServiceStderrLimit, text::kTruncatedMarker);
  } else {
    error = r.error;
  }
  uint64_t ms = sw.ms();
  ActionRecord row = base_row("service_control", a.verb, "ADMIN");
  row.target = quoted_name(a.name);
  row.command = copy;
  row.scope_grant = g.scope;
  row.exit_code = exit_code;
  if (error)
    row.error = error;
  else if (!se.empty())
    row.error = se;
  row.rollback = core::format(kServiceRollback, reverse, a.name);
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);

  OJson out = OJson::object();
  out["ok"] = ok;
  out["needs_elevation"] = needs_elevation;
  out["exit_code"] = exit_code ? OJson(*exit_code) : OJson(nullptr);
  out["stdout"] = so;
  out["stderr"] = se;
  out["copy_command"] = copy;
  out["duration_ms"] = ms;
  out["error"] = error ? OJson(*error) : OJson(nullptr);
  return out;
}

// ---- reveal ---------------------------------------------------------------------------------------

void reveal_in_folder(store::Store& store, platform::Opener& opener, const std::string& path) {
  require_no_nul("path", path);
  if (!can_stat(path)) fail(core::format(kPathMissingText, path));
  if (Status shown = opener.reveal(path); !shown) fail(shown.error());
  ActionRecord row = base_row("reveal", "reveal", "READ");
  row.target = quoted_name(path);
  row.exit_code = 0;
  perception::journal_insert_action(store, row);
}

}  // namespace velmo::action_ops
