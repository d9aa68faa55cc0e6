#include "auth_cmd/commands.hpp"

#include <regex>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "auth/loopback.hpp"
#include "auth/pending_handshake.hpp"
#include "auth/pkce.hpp"
#include "auth/session.hpp"
#include "auth_cmd/waiter.hpp"
#include "command/managed_state.hpp"
#include "command/run_stop.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/thread.hpp"
#include "platform/process.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::auth_cmd {

namespace {
using namespace velmo::auth;

constexpr int64_t kServerTimeoutSecs = 900;
constexpr const char* kLoopbackFailed = "loopback failed: {}";
constexpr const char* kOpenFailed = "failed to open browser: {}";
constexpr const char* kCouldNotStart = "could not start";
constexpr const char* kOpener = "xdg-open";
// The attempt's callback server and its waiter, threads of the run: they end with it.
constexpr const char* kServerThreadName = "velmo-signin-cb";
constexpr const char* kWaiterThreadName = "velmo-signin-wait";
constexpr const char* kNoSignInThread = "sign-in could not start: no thread for its callback";

// The interface's own secrets: same keyring service, their own account prefix.
constexpr const char* kUiSecretPrefix = "ui.";
constexpr const char* kKeyringUnavailable = "keyring unavailable";
constexpr const char* kKeyringLocked = "keyring locked";
constexpr const char* kBadSecretName = "invalid secret name: it must match ^[a-z][a-z0-9._-]{0,63}$";
constexpr const char* kSecretHasNul = "invalid secret value: it must not contain NUL characters";

std::shared_ptr<CredentialStore> store_of(CallContext& ctx) {
  return std::make_shared<CredentialStore>(ctx.platform.secrets, ctx.platform.env, ctx.state.service<SessionTokens>(),
                                           quit_token(ctx.state));
}

// Runs `body` with the command's credential store. A keyring call that quitting ended left the
// store without its answer (no token read, a write not kept), which must not pass for the
// account's state: the command answers the quitting text instead, whatever it made of that.
template <class F>
OJson with_store(CallContext& ctx, F&& body) {
  auto store = store_of(ctx);
  try {
    OJson answer = body(*store);
    if (store->keyring_stopped()) fail(kQuittingText);
    return answer;
  } catch (const CommandError&) {
    if (store->keyring_stopped()) fail(kQuittingText);
    throw;
  }
}

// The sign-in address as logged: the query carries the state, so it stays out of the log.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// Starts the browser without waiting, in a session of its own like every child; the process
// runner collects it when it ends.
std::optional<std::string> open_in_browser(platform::ProcessRunner& runner, const std::string& url) {
  platform::SpawnSpec spec;
  spec.program = kOpener;
  spec.args = {url};
  auto started = runner.start(spec);
  if (!started.pid) return started.error.value_or(kCouldNotStart);
  return std::nullopt;
}

bool valid_secret_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

OJson auth_start(CallContext& ctx, CredentialStore& store) {
  std::string verifier = make_verifier();
  std::string challenge = code_challenge(verifier);
  std::string state = make_state();
  std::string device_id = store.device_id_or_create();
  // Quitting ended the keyring's answer: nothing is started.
  if (store.keyring_stopped()) fail(kQuittingText);
  std::string code = binding_code(state);
  auto server = bind_loopback_server();
  if (!server) {
    debug_log(*ctx.platform.env, fmt::format("loopback bind failed: {}", server.error()));
    fail(core::format(kLoopbackFailed, server.error()));
  }
  uint16_t port = server->port;
  auto channel = std::make_shared<CallbackChannel>();
  ServeOptions opts;
  opts.timeout_secs = kServerTimeoutSecs;
  opts.expected_state = state;
  ThreadGroup& threads = ctx.state.threads();
  auto srv = std::make_shared<LoopbackServer>(std::move(server.value()));
  if (!threads.start(kServerThreadName, [srv, channel, opts](std::stop_token stop) {
        serve_sign_in_callback(std::move(*srv), channel, opts, stop);
      }))
    fail(kNoSignInThread);
  debug_log(*ctx.platform.env, fmt::format("loopback bound on 127.0.0.1:{} (timeout {}s)", port, kServerTimeoutSecs));
  std::string url = sign_in_url(default_base(*ctx.platform.env), port, state, challenge, device_id);
  {
    auto& pending = ctx.state.get<auth::PendingHandshake>();
    MutexLock lk(pending.mu);
    OJson rec = OJson::object();
    rec["verifier"] = verifier;
    rec["state"] = state;
    rec["device_id"] = device_id;
    pending.attempt = std::move(rec);
  }
  // The run joins the waiter before its application handle goes away, and a waiter stopped by the
  // run's end emits nothing.
  if (!threads.start(kWaiterThreadName, [channel, &app = ctx.app, state, env = ctx.platform.env](std::stop_token stop) {
        loopback_waiter(*channel, app, *env, state, kWaiterLimit, stop);
      })) {
    channel->close();
    fail(kNoSignInThread);
  }
  debug_log(*ctx.platform.env, fmt::format("about to open browser: {}", without_query(url)));
  if (auto err = open_in_browser(*ctx.platform.runner, url)) {
    std::string msg = core::format(kOpenFailed, *err);
    debug_log(*ctx.platform.env, fmt::format("open_in_browser failed: {}", msg));
    fail(msg);
  }
  debug_log(*ctx.platform.env, "open_in_browser returned Ok");
  OJson o = OJson::object();
  o["port"] = port;
  o["state"] = state;
  o["binding_code"] = code;
  o["device_id"] = device_id;
  o["verifier"] = verifier;
  o["auth_url"] = url;
  return o;
}

}  // namespace

void register_auth_commands(CommandTable& t) {
  t.outside("auth_start", [](ArgReader&, CallContext& ctx) {
    return with_store(ctx, [&](CredentialStore& store) { return auth_start(ctx, store); });
  });
  t.outside("auth_complete", [](ArgReader& a, CallContext& ctx) -> OJson {
    std::string code = a.text("code");
    std::string verifier = a.text("verifier");
    std::string device_id = a.text("deviceId");
    return with_store(ctx, [&](CredentialStore& store) {
      auto profile = exchange_sign_in_code(store, code, verifier, device_id, quit_token(ctx.state));
      if (!profile) fail(profile.error());
      auto& pending = ctx.state.get<auth::PendingHandshake>();
      {
        MutexLock lk(pending.mu);
        pending.attempt.reset();
      }
      return profile_json(*profile);
    });
  });
  t.outside("auth_status", [](ArgReader&, CallContext& ctx) {
    return with_store(ctx, [](CredentialStore& store) { return auth_status(store); });
  });
  t.outside("auth_refresh_session", [](ArgReader&, CallContext& ctx) -> OJson {
    return with_store(ctx, [&](CredentialStore& store) -> OJson {
      auto r = refresh_now(store, quit_token(ctx.state));
      if (!r) fail(r.error());
      if (!*r) return nullptr;
      return profile_json(**r);
    });
  });
  t.sync("auth_current_access_token", [](ArgReader&, CallContext& ctx) -> OJson {
    return ctx.state.service<SessionTokens>().access_token().value_or("");
  });
  t.outside("auth_signout", [](ArgReader&, CallContext& ctx) -> OJson {
    return with_store(ctx, [&](CredentialStore& store) -> OJson {
      sign_out(store, quit_token(ctx.state));
      return nullptr;
    });
  });
  t.outside("auth_try_implicit_bind", [](ArgReader&, CallContext& ctx) -> OJson {
    return with_store(ctx, [&](CredentialStore& store) -> OJson {
      auto p = bind_device(store, std::nullopt, quit_token(ctx.state));
      if (!p) return nullptr;
      return account_profile_json(*p);
    });
  });
  t.outside("auth_bind_from_uri", [](ArgReader& a, CallContext& ctx) -> OJson {
    std::string uri = a.text("uri");
    auto link = binding_link_token(uri);
    if (!link) return nullptr;
    return with_store(ctx, [&](CredentialStore& store) -> OJson {
      auto p = bind_device(store, *link, quit_token(ctx.state));
      if (!p) return nullptr;
      return account_profile_json(*p);
    });
  });
  t.sync("auth_heartbeat_start", [](ArgReader&, CallContext& ctx) -> OJson {
    return start_keeper(ctx.state.threads(), store_of(ctx), ctx.platform.clock, quit_token(ctx.state));
  });
  t.sync("read_velmo_token", [](ArgReader&, CallContext& ctx) -> OJson {
    auto r = read_velmo_token(*ctx.platform.env);
    if (!r) fail(r.error());
    return *r;
  });
  t.outside("ui_secret_get", [](ArgReader& a, CallContext& ctx) -> OJson {
    std::string name = a.text("name");
    if (!valid_secret_name(name)) fail(kBadSecretName);
    std::stop_token quit = quit_token(ctx.state);
    auto got = ctx.platform.secrets->get(kKeyringService, kUiSecretPrefix + name, quit);
    // A secret that could not be read is never answered as absent: the interface would take that
    // as "no key yet" and make a new one in its place.
    if (!got) fail(quit.stop_requested() ? kQuittingText : kKeyringUnavailable);
    if (got->locked) fail(kKeyringLocked);
    if (!got->value) return nullptr;
    return *got->value;
  });
  t.outside("ui_secret_set", [](ArgReader& a, CallContext& ctx) -> OJson {
    std::string name = a.text("name");
    auto value = a.req("value", [](const Json& v) -> std::optional<std::string> {
      if (v.is_null()) return std::nullopt;
      return val::text(v);
    });
    if (!valid_secret_name(name)) fail(kBadSecretName);
    if (value && value->find('\0') != std::string::npos) fail(kSecretHasNul);
    std::stop_token quit = quit_token(ctx.state);
    Status done = value ? ctx.platform.secrets->set(kKeyringService, kUiSecretPrefix + name, *value, quit)
                        : ctx.platform.secrets->remove(kKeyringService, kUiSecretPrefix + name, quit);
    if (!done) fail(quit.stop_requested() ? kQuittingText : kKeyringUnavailable);
    return nullptr;
  });
}

}  // namespace velmo::auth_cmd
