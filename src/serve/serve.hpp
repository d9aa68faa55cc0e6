#pragma once
// Browser mode: the embedded interface and the command bridge over HTTP on a loopback address, so
// the interface can be driven from an ordinary browser.
//
//   GET  /...                      the embedded files (same fallback chain as the page scheme)
//   POST /ipc                      {"cmd", "args"} with header X-Velmo-Token
//                                  -> {"ok": true, "value": ...} | {"ok": false, "error": "..."}
//   GET  /events?token=&label=     server-sent events, data {"event", "payload"}
//   GET  /models/...               files of the on-device model folder (config/model_files.hpp)
// Requests with a Host other than the bound address, with a foreign Origin, or (for /ipc and
// /events) without the per-run token are refused with 403, from their head: the body is not read.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/app_handle.hpp"
#include "command/front_door.hpp"
#include "command/front_end.hpp"
#include "command/command_table.hpp"
#include "command/managed_state.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/capabilities.hpp"
#include "plugins/pageless.hpp"

namespace velmo::serve {

// Serves until `control` asks it to stop (a signal; without `control`, until the process ends),
// then stops as quitting does and answers 0. Prints "velmo-agent serving
// http://HOST:PORT/?token=TOKEN" on standard output once listening. Answers 2 for an address that
// is not loopback, 1 when it cannot listen.
// Calls run as the Dispatcher says: control commands at once, synchronous ones on a command thread
// in arrival order, those that wait on the outside world beside it.
int run_browser_mode(const std::string& addr_port, const config::AppContext& ctx, const command::CommandTable& table,
                     command::ManagedState& state, platform::Platform& platform, const command::SetupHook& setup,
                     command::RunControl* control = nullptr);


inline constexpr const char* kDefaultAddress = "127.0.0.1:0";
inline constexpr const char* kTokenHeader = "X-Velmo-Token";
inline constexpr const char* kNotLoopback =
    "browser mode listens only on a loopback address (127.0.0.0/8 or [::1]), not {}";
inline constexpr const char* kBadAddress = "invalid listen address {}: expected ADDR[:PORT]";
inline constexpr const char* kPluginUnavailable = "Command {} is not available in browser mode";
inline constexpr const char* kCallAbandoned = command::kCallAbandoned;
inline constexpr const char* kEmitToNeedsTarget = plugins::kEmitToNeedsTarget;
inline constexpr const char* kNoInterface = "The interface is not built into this program.";

struct ListenAddress {
  std::string host;  // a literal address: "127.0.0.1", "::1"
  int port = 0;      // 0: any free port
  bool v6 = false;
};

struct ParsedAddress {
  std::optional<ListenAddress> address;
  std::string error;  // set when address is empty
};

// "ADDR[:PORT]" or "[V6ADDR][:PORT]"; only literal loopback addresses are accepted.
ParsedAddress parse_listen_address(std::string_view text);

// 64 lowercase hex digits from the system's secure random source.
std::string random_token();

class BrowserServer {
 public:
  struct Options {
    ListenAddress address{"127.0.0.1", 0, false};
    std::string token;
    // The files to serve; null: the table built into the program.
    const config::assets::Table* assets = nullptr;
    // The configured content-security policy, completed per page as the desktop shell does it;
    // empty: pages go out without a policy.
    std::string csp;
    // Which built-in ("plugin:") commands the pages may call; null: the program's table.
    const config::CapabilityTable* capabilities = nullptr;
    // The program's name, version and identifier the built-in commands answer; null: built here.
    const config::AppContext* context = nullptr;
    // Deadlines of a connection (one event-loop thread serves every connection, so a client that
    // trickles or stops only ever loses its own): the request line and header fields, counted from
    // their first byte (or from the connection's opening); the body; the idle time between
    // requests; an answer the client does not read (time without progress).
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{60000};
    std::chrono::milliseconds keep_alive_timeout{2000};
    std::chrono::milliseconds write_timeout{30000};
    // Bytes of request bodies all connections together may hold (over it: 503, or 413 for a body
    // larger than the whole budget).
    size_t body_budget = size_t{512} << 20;
  };

  BrowserServer(const command::CommandTable& table, command::ManagedState& state, platform::Platform& platform, Options options);
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // Binds and starts serving; the bound port, or nullopt (with the reason) when binding failed.
  std::optional<int> start(std::string* why = nullptr);
  // Drops the synchronous calls not yet started (answered as abandoned), tells long work to end
  // and waits for the calls in flight while their answers still go out, then stops serving and
  // ends every event stream (also done by the destructor).
  void stop();
  // Event streams connected (for tests).
  size_t event_streams();
  // Calls handed over and not yet answered (for tests).
  size_t calls_in_flight();
  // Blocks until the server stops.
  void wait();

  // The application handle of browser mode: events go to the connected event streams, there are
  // no windows, and run_on_ui runs on a thread of its own, in order.
  command::AppHandle& app();
  // Runs fn on that thread and waits for it.
  void run_on_ui_and_wait(std::function<void()> fn);

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string origin() const;
  const std::string& token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::serve
