#pragma once
// The window shell's updater: asks the configured endpoint for a newer release of this platform,
// downloads its package with progress, checks the package's minisign signature and installs it by
// replacing the program's own file.
//
// Release format (the endpoint answers 204 when there is nothing newer): {"version", "notes",
// "pub_date", "url", "signature"} or the same url and signature per "{target}-{arch}" entry of
// "platforms". The package is the new program file itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"
#include "platform/http.hpp"
#include "plugins/resources.hpp"

namespace velmo::plugins {

inline constexpr const char* kUpdaterTargetLinux = "linux";
inline constexpr const char* kUpdateCheckFailed = "update check failed: {}";
inline constexpr const char* kUpdateNoPlatform = "the release has no package for {}";
inline constexpr const char* kUpdateDownloadFailed = "update download failed: {}";
inline constexpr const char* kUpdateBadSignature = "the update package's signature is not valid: {}";
inline constexpr const char* kUpdateUnknown = "unknown update: {}";
inline constexpr const char* kUpdateNotDownloaded = "the update {} has not been downloaded";
inline constexpr const char* kUpdateNotWritable =
    "cannot install the update: {} is not writable by this user (install the new version with the system's "
    "package manager, or move the program to a folder you may write)";
inline constexpr const char* kUpdateInstallFailed = "cannot install the update: {}";

struct UpdaterSettings {
  std::string endpoint;        // with {{target}} and {{current_version}}
  std::string pubkey;          // minisign public key file, base64-encoded
  std::string current_version;
  std::string target = kUpdaterTargetLinux;
  std::string arch;            // uname machine
  std::string program_path;    // the file an install replaces
  size_t max_package_bytes = size_t{1} << 30;
};

// The machine's architecture as uname names it ("x86_64", "aarch64").
std::string machine_arch();

// True when `a` is a newer semantic version than `b` (pre-releases before their release).
bool version_newer(std::string_view a, std::string_view b);

class Updater {
 public:
  // A command's work, run on a blocking thread; its answer.
  using Work = std::function<core::OJson()>;
  // Sends an event to the window that made the call.
  using Emit = std::function<void(std::string_view event, const core::OJson& payload)>;

  // Updates found take their ids from `ids`, which outlives this.
  Updater(std::shared_ptr<platform::HttpClient> http, UpdaterSettings s, ResourceTable& ids);
  ~Updater();

  // The family's command `cmd` from its table: reads its arguments now (a bad one, or a command
  // the family does not have, throws CommandError before any work starts) and answers its work.
  Work begin(const std::string& cmd, const std::string& full, const core::Json& args, Emit emit);

  // null when nothing newer; else {rid, version, currentVersion, body, date}. Throws CommandError.
  core::OJson check() EXCLUDES(mu_);
  // Downloads and verifies the package of update `rid`, sending {event: "Started", data:
  // {contentLength}}, {event: "Progress", data: {chunkLength}} and {event: "Finished"}.
  void download(uint64_t rid, const std::function<void(const core::OJson&)>& on_event) EXCLUDES(mu_);
  // Replaces the program file with the verified package of update `rid`.
  void install(uint64_t rid) EXCLUDES(mu_);
  // Forgets update `rid` (its id was closed), with the package it holds.
  void close(uint64_t rid) EXCLUDES(mu_);
  // The program is quitting: the checks and downloads in progress end at once and fail with
  // core::kQuittingText, as does every later one.
  void stop_all() EXCLUDES(mu_);

  const UpdaterSettings& settings() const { return s_; }

 private:
  struct Found {
    std::string version, url, signature;
    std::optional<std::string> package;  // verified bytes, once downloaded
  };
  Found& find(uint64_t rid) REQUIRES(mu_);
  // Sends `req` (a transfer stop_all ends); one stop_all cut short fails with core::kQuittingText.
  core::Result<platform::HttpResponse> send(platform::HttpRequest& req) EXCLUDES(mu_);

  std::shared_ptr<platform::HttpClient> http_;
  UpdaterSettings s_;
  ResourceTable& ids_;
  core::Mutex mu_;
  std::map<uint64_t, Found> found_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<platform::HttpAbort>> transfers_ GUARDED_BY(mu_);
};

// Writes `bytes` over `path` atomically: a temporary file in the same folder with the old file's
// mode, flushed, then renamed over it. Throws CommandError with the texts above.
void replace_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace velmo::plugins
