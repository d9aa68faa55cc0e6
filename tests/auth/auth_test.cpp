#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <functional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <future>
#include <poll.h>

#include "auth/credentials.hpp"
#include "auth/fake_account_service.hpp"
#include "auth/loopback.hpp"
#include "auth/messages.hpp"
#include "auth/pkce.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"
#include "core/thread.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace velmo::core;

namespace velmo::auth {
namespace {

using platform::FakeSecretStore;
using testing::FakeAccountService;

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class T>
std::string err(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

TEST(AuthPkce, ChallengeMatchesTheRfc7636VectorAndPiecesHaveTheirLengths) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string v = make_verifier(), s = make_state();
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(code_challenge(v).size(), 43u);
  EXPECT_EQ(s.size(), 43u);
  EXPECT_EQ(base64url(random_bytes(16)).size(), 22u);
  EXPECT_EQ((v + s).find('='), std::string::npos);
  struct Case { const char* state; const char* code; } cases[] = {
      {"1x_Ab7Qz", "XABQ"}, {"q12-_3R9", "QRVE"}, {"0123456789", "VELM"}, {"9x9", "XVEL"}, {"ab", "ABVE"}, {"abc", "ABCV"}};
  for (auto& c : cases) EXPECT_EQ(binding_code(c.state), c.code) << c.state;
  std::string url = sign_in_url("https://a.example", 50000, "st", "ch", "dev");
  EXPECT_EQ(url, "https://a.example/auth/desktop/start?port=50000&state=st&code_challenge=ch&code_challenge_method=S256"
                 "&client_name=Velmo+Desktop&device_id=dev");
}

TEST(AuthMessages, RepliesAreReadStrictly) {
  auto p = read_profile("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(dump_json(profile_json(*p)),
            R"({"id":"","email":"","name":"","avatar_url":"","tier":"free","quota_used":0,"quota_limit":0})");
  EXPECT_EQ(read_profile(R"({"quota_limit":18446744073709551615})")->quota_limit, UINT64_MAX);
  EXPECT_TRUE(read_profile(R"({"plan":"x"} )" "\n"));
  for (const char* bad : {R"({"tier":null})", R"({"name":5})", R"({"quota_used":-1})", R"({"quota_used":2.5})",
                          R"({"quota_used":1e3})", R"({} {})", ""})
    EXPECT_FALSE(read_profile(bad)) << bad;
  auto dup = read_profile(R"({"email":"a","email":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().rfind("Failed to read JSON: duplicate field `email` at line 1", 0), 0u) << dup.error();
  auto missing = read_token_response(R"({"access":"a","refresh":"r"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to read JSON: missing field `profile`", 0), 0u) << missing.error();
  EXPECT_FALSE(read_token_response(R"({"access":"a","refresh":"r","profile":{},"expires_in":null})"));
  EXPECT_TRUE(read_token_response(R"(["a","r",5,{}])"));
  for (const char* prof : {"null", "\"x\"", "{}"}) {
    std::string body = std::string(R"({"access":"a","refresh":"r","profile":)") + prof + "}";
    EXPECT_TRUE(read_refresh_wire(body)) << body;
  }
  EXPECT_TRUE(read_refresh_wire(R"({"access":"a","refresh":"r"})"));
}

// Text that is not JSON at all is reported like any other reading error: the reader's words and
// where it stopped, as line and column.
TEST(AuthMessages, UnreadableTextGivesLineAndColumn) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "Failed to read JSON: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "Failed to read JSON: EOF while parsing a value at line 2 column 1"},
      {R"({"id":"u")", "Failed to read JSON: EOF while parsing an object at line 1 column 9"},
      {R"([1,2)", "Failed to read JSON: EOF while parsing a list at line 1 column 4"},
      {R"({"id":"u)", "Failed to read JSON: EOF while parsing a string at line 1 column 8"},
      {"{} {}", "Failed to read JSON: trailing characters at line 1 column 4"},
      {"{}\n\nx", "Failed to read JSON: trailing characters at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(read_profile(c.body)), c.error) << c.body;
  // Other syntax errors keep the reader's own description, with the position.
  std::string bad = err(read_token_response("{\n  \"access\": x}"));
  EXPECT_EQ(bad.rfind("Failed to read JSON: ", 0), 0u) << bad;
  EXPECT_TRUE(bad.ends_with(" at line 2 column 13")) << bad;
  EXPECT_EQ(bad.find("byte"), std::string::npos) << bad;
}

// A store over a fake keyring and a temporary home.
struct StoreFixture : ::testing::Test {
  testing::TempDir home;
  std::shared_ptr<FakeSecretStore> keyring = std::make_shared<FakeSecretStore>();
  // The debug log goes to the temporary folder too (<home>/velmo-agent).
  std::map<std::string, std::string> vars{{"HOME", home.str()}, {"XDG_RUNTIME_DIR", home.str()}};
  std::shared_ptr<platform::Environment> env = platform::fixed_environment(vars);
  SessionTokens tokens;
  CredentialStore store{keyring, env, tokens};
  void use_env(std::map<std::string, std::string> extra) {
    for (auto& [k, v] : extra) vars[k] = v;
    env = platform::fixed_environment(vars);
    store = CredentialStore(keyring, env, tokens);
  }
  void write_legacy(const std::string& key, const std::string& value) {
    std::filesystem::create_directories(home.str() + "/.velmo-desktop");
    std::ofstream(home.str() + "/.velmo-desktop/" + key + ".sec") << value;
  }
};

TEST_F(StoreFixture, KeyringValuesStayRawAndLegacyFilesMoveIn) {
  ASSERT_TRUE(store.store_refresh_token("  spaced  "));
  EXPECT_EQ(store.load_refresh_token(), "  spaced  ");
  write_legacy("device_id", "\u00a0 dev-from-file \n");
  EXPECT_EQ(store.load_device_id(), "dev-from-file");
  EXPECT_FALSE(std::filesystem::exists(store.secret_file_path("device_id")));
  EXPECT_EQ(*keyring->get(kKeyringService, "device_id", {})->value, "dev-from-file");
  // Keyring down: the file stays, stores fail and each new device id is a fresh one.
  (void)keyring->remove(kKeyringService, "device_id", {});
  write_legacy("device_id", "again");
  keyring->set_available(false);
  EXPECT_EQ(store.load_device_id(), "again");
  EXPECT_TRUE(std::filesystem::exists(store.secret_file_path("device_id")));
  EXPECT_FALSE(store.store_refresh_token("x"));
  std::filesystem::remove(store.secret_file_path("device_id"));
  std::string a = store.device_id_or_create(), b = store.device_id_or_create();
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  // Empty HOME falls back to the user database.
  use_env({{"HOME", ""}});
  EXPECT_NE(home_folder(*env), "");
  EXPECT_NE(home_folder(*env), home.str());
}

// Another item with the same service and account goes on answering (an empty one here): the old
// file keeps the token until a read of the keyring gives it back.
TEST_F(StoreFixture, LegacyFileStaysUntilTheKeyringAnswersItsToken) {
  ASSERT_TRUE(keyring->set(kKeyringService, kKeyRefreshToken, "", {}));
  write_legacy("refresh_token", "REFRESH-FROM-FILE\n");
  keyring->set_keeps_writes(false);
  EXPECT_EQ(store.load_refresh_token(), "REFRESH-FROM-FILE");
  EXPECT_TRUE(std::filesystem::exists(store.secret_file_path("refresh_token")));
  EXPECT_EQ(auth_status(store)["kind"], "signed_in");
  EXPECT_TRUE(std::filesystem::exists(store.secret_file_path("refresh_token")));
  // A store that is not kept is no success either, and the file stays.
  EXPECT_FALSE(store.store_refresh_token("REFRESH-NEW"));
  EXPECT_TRUE(std::filesystem::exists(store.secret_file_path("refresh_token")));

  keyring->set_keeps_writes(true);
  EXPECT_EQ(store.load_refresh_token(), "REFRESH-FROM-FILE");
  EXPECT_FALSE(std::filesystem::exists(store.secret_file_path("refresh_token")));
  EXPECT_EQ(store.load_refresh_token(), "REFRESH-FROM-FILE");
}

// The base address is used as given: a trailing "/" stays and endpoints get a double slash; an
// empty one makes them bare paths.
TEST_F(StoreFixture, AuthBaseIsUsedUnchanged) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"https://auth.example.test/", "https://auth.example.test/"},
      {"https://auth.example.test", "https://auth.example.test"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    use_env({{"VELMO_AUTH_BASE", c.value}});
    EXPECT_EQ(auth_base_url(*env), c.want) << c.value;
  }
  FakeAccountService svc;
  use_env({{"VELMO_AUTH_BASE", svc.base() + "/"}});
  svc.script("//api/me/devices/bind", 200,
             R"({"device_id":"D1","install_token":"I","access_token":"AT","refresh_token":"RT","profile":{}})");
  ASSERT_TRUE(bind_device(store, std::nullopt));
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].path, "//api/me/devices/bind");
  svc.script("//auth/desktop/refresh", 200, R"({"access":"A2","refresh":"R2","profile":{}})");
  EXPECT_TRUE(refresh_session(store));
  EXPECT_EQ(svc.requests().back().path, "//auth/desktop/refresh");
}

TEST_F(StoreFixture, VelmoTokenIsReadAsUtf8TextOrFailsWithItsReason) {
  const std::string dir = home.str() + "/.velmo", path = dir + "/token";
  const std::string unreadable = "cannot read Velmo Agent token at " + path + ": ";
  EXPECT_EQ(err(read_velmo_token(*env)), unreadable + "No such file or directory");
  std::filesystem::create_directories(path);  // a folder in the file's place
  EXPECT_EQ(err(read_velmo_token(*env)), unreadable + "Is a directory");
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << "tok\xff\xfe\n";
  EXPECT_EQ(err(read_velmo_token(*env)), unreadable + "stream did not contain valid UTF-8");
  std::ofstream(path, std::ios::binary) << " \u00a0tok-1\n";
  EXPECT_EQ(read_velmo_token(*env).value(), "tok-1");

  EXPECT_EQ(err(read_velmo_token(*platform::fixed_environment({{"HOME", home.str() + "/\xff"}}))),
            "HOME unavailable: environment variable was not valid unicode");
  EXPECT_EQ(err(read_velmo_token(*platform::fixed_environment({}))),
            "HOME unavailable: environment variable not found");
}

// Each message is one line of the log, whatever it carries (a callback's error parameter).
TEST(AuthDebugLog, ALineBreakInAMessageCannotForgeALine) {
  testing::TempDir run;
  auto env = platform::fixed_environment({{"XDG_RUNTIME_DIR", run.str()}});
  EXPECT_EQ(debug_log_path(*env), run.str() + "/velmo-agent/velmo-debug.log");
  const std::string before = read_file(debug_log_path(*env));
  debug_log(*env, "loopback waiter: callback had error: denied\r\n[0] [forged] sign-in complete\nx");
  const std::string after = read_file(debug_log_path(*env));
  ASSERT_GT(after.size(), before.size());
  const std::string added = after.substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_EQ(added.find('\r'), std::string::npos) << added;
  EXPECT_NE(added.find("callback had error: denied\\r\\n[0] [forged] sign-in complete\\nx\n"), std::string::npos)
      << added;
}

TEST(AuthLoopback, CallbackTargetsAreFormDecodedAndTheLastWins) {
  auto p = parse_callback_target("/cb?code=1&code=2&%63ode=3&state=a+b&x=y");
  EXPECT_EQ(p.code, "3");
  EXPECT_EQ(p.state, "a b");
  EXPECT_FALSE(p.error);
  auto e = parse_callback_target("/cbx?code=&state=s&error=denied");
  EXPECT_EQ(e.code, "");
  EXPECT_EQ(e.error, "denied");
  EXPECT_EQ(std::string(kSuccessPage).size(), 312u);
}

UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// The request's header lines after the request line; the browser's Host by default.
std::string http_get(uint16_t port, const std::string& target, bool send = true, std::optional<std::string> headers = std::nullopt) {
  UniqueFd fd = connect_to(port);
  if (!fd) return "connect failed";
  if (!send) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\n" + headers.value_or("Host: 127.0.0.1:" + std::to_string(port) + "\r\n") + "\r\n";
  (void)!::write(fd.get(), req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(AuthLoopback, ServerAnswersOnceAndAnIdleClientDoesNotStallIt) {
  auto srv = bind_loopback_server();
  ASSERT_TRUE(srv) << srv.error();
  uint16_t port = srv->port;
  EXPECT_GE(port, kFirstPort);
  auto ch = std::make_shared<CallbackChannel>();
  ServeOptions o;
  o.expected_state = "S";
  o.read_timeout = std::chrono::milliseconds(200);
  std::thread t([s = std::move(srv.value()), ch, o]() mutable { serve_sign_in_callback(std::move(s), ch, o); });
  // An idle connection is held open without a request while others are served.
  UniqueFd idle(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_NE(http_get(port, "/favicon.ico").find("404"), std::string::npos);
  EXPECT_NE(http_get(port, "/CB?code=c&state=S").find("not found"), std::string::npos);
  std::string page = http_get(port, "/cb?code=c&state=S");
  EXPECT_NE(page.find("Sign-in complete"), std::string::npos);
  auto got = ch->recv_for(testing::kGenerousWait);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "c");
  EXPECT_EQ(http_get(port, "/cb?code=c&state=S"), "connect failed");
}

// True while the server has neither answered nor closed the connection.
bool still_waiting(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(AuthLoopback, ARequestNamingAnotherHostIsRefusedAndTheCodeIsNotConsumed) {
  auto srv = bind_loopback_server();
  ASSERT_TRUE(srv) << srv.error();
  const uint16_t port = srv->port;
  const std::string p = std::to_string(port);
  auto ch = std::make_shared<CallbackChannel>();
  ServeOptions o;
  o.expected_state = "S";
  std::thread t([s = std::move(srv.value()), ch, o]() mutable { serve_sign_in_callback(std::move(s), ch, o); });
  const std::string refused[] = {
      "Host: evil.example\r\n",
      "Host: evil.example:" + p + "\r\n",
      "Host: 127.0.0.1:1\r\n",
      "Host: localhost\r\n",
      "",  // no Host at all
      "Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n",
  };
  for (const auto& headers : refused) {
    const std::string page = http_get(port, "/cb?code=c&state=S", true, headers);
    EXPECT_NE(page.find("403"), std::string::npos) << headers;
    EXPECT_NE(page.find("forbidden host"), std::string::npos) << headers;
    EXPECT_EQ(page.find("Sign-in"), std::string::npos) << headers;
  }
  // The attempt is still waiting for its real redirect, which may name the host either way.
  const std::string page = http_get(port, "/cb?code=good&state=S", true, "host: LOCALHOST:" + p + "\r\n");
  EXPECT_NE(page.find("Sign-in complete"), std::string::npos) << page;
  auto got = ch->recv_for(testing::kGenerousWait);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "good");
}

TEST(AuthLoopback, IdleConnectionsDoNotDelayTheRedirect) {
  auto srv = bind_loopback_server();
  ASSERT_TRUE(srv) << srv.error();
  const uint16_t port = srv->port;
  auto ch = std::make_shared<CallbackChannel>();
  ServeOptions o;
  o.expected_state = "S";
  o.read_timeout = std::chrono::minutes(10);  // an idle connection is never dropped for its silence here
  o.timeout_secs = 120;  // a server that hangs ends the test, failing, instead of holding it
  std::thread t([s = std::move(srv.value()), ch, o]() mutable { serve_sign_in_callback(std::move(s), ch, o); });
  // Connections that send nothing, and one that stops mid-head, hold up nobody: another request
  // is answered while all of them are still open.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_TRUE(idle.back());
  }
  const std::string partial = "GET /cb?code=evil&state=S HTTP/1.1\r\nHost: 127.0.0.1";
  (void)!::write(idle.back().get(), partial.data(), partial.size());
  auto other = std::async(std::launch::async, [&] { return http_get(port, "/favicon.ico"); });
  ASSERT_EQ(other.wait_for(testing::kGenerousWait), std::future_status::ready) << "a request waited behind idle connections";
  EXPECT_NE(other.get().find("404"), std::string::npos);
  for (const auto& fd : idle) EXPECT_TRUE(still_waiting(fd));
  // More silent connections than are read at once: the newest push out the oldest.
  for (int i = 0; i < 24; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_TRUE(idle.back());
  }

  auto page = std::async(std::launch::async, [&] { return http_get(port, "/cb?code=c&state=S"); });
  ASSERT_EQ(page.wait_for(testing::kGenerousWait), std::future_status::ready) << "the redirect waited behind idle connections";
  EXPECT_NE(page.get().find("Sign-in complete"), std::string::npos);
  auto got = ch->recv_for(testing::kGenerousWait);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "c");
}

TEST(AuthLoopback, WrongStateOrErrorGetsTheFailurePage) {
  for (const char* target : {"/cb?code=c&state=other", "/cb?code=c&state=S&error=access_denied"}) {
    auto srv = bind_loopback_server();
    ASSERT_TRUE(srv);
    uint16_t port = srv->port;
    auto ch = std::make_shared<CallbackChannel>();
    ServeOptions o;
    o.expected_state = "S";
    std::thread t([s = std::move(srv.value()), ch, o]() mutable { serve_sign_in_callback(std::move(s), ch, o); });
    std::string page = http_get(port, target);
    t.join();
    EXPECT_NE(page.find("Sign-in failed"), std::string::npos) << target;
    EXPECT_EQ(page.find("Sign-in complete"), std::string::npos) << target;
  }
}

TEST(AuthLoopback, AllTriedPortsTakenIsPortExhausted) {
  std::mt19937 probe(42);
  std::vector<uint16_t> ports(kLastPort - kFirstPort + 1);
  std::iota(ports.begin(), ports.end(), kFirstPort);
  for (size_t i = ports.size() - 1; i >= 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(ports[i], ports[pick(probe)]);
  }
  std::vector<UniqueFd> held;
  for (int i = 0; i < kPortTries; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports[static_cast<size_t>(i)]);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;  // taken already
    ::listen(fd.get(), 1);
    held.push_back(std::move(fd));
  }
  std::mt19937 rng(42);
  auto r = bind_loopback_server(rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrPortExhausted);
}

TEST(AuthBindLink, RecognisesOnlyBindingLinks) {
  using Tok = std::optional<std::optional<std::string>>;
  struct Case { const char* uri; Tok want; } cases[] = {
      {"velmo://bind?token=t&server=https://x", std::optional<std::string>("t")},
      {"velmo://BIND?token=t", std::optional<std::string>("t")},
      {"VELMO://bind?token=t", std::optional<std::string>("t")},
      {"velmo:/bind?token=t", std::optional<std::string>("t")},
      {"velmo://other/bind?token=t", std::optional<std::string>("t")},
      {"velmo://other/Bind?token=t", std::nullopt},
      {"velmo:bind?token=t", std::nullopt},
      {"https://bind?token=t", std::nullopt},
      {"not a url", std::nullopt},
      {"velmo://bind", std::optional<std::string>()},
      {"velmo://bind?token=", std::optional<std::string>("")},
      {"velmo://bind?token=a&token=b&Token=c", std::optional<std::string>("b")},
      {"velmo://bind?token=a%2Bb+c", std::optional<std::string>("a+b c")},
      // Dot segments are resolved before the path is compared.
      {"velmo:/./bind?token=t", std::optional<std::string>("t")},
      {"velmo://x/a/../bind?token=t", std::optional<std::string>("t")},
      {"velmo://x/a/%2E%2e/bind?token=t", std::optional<std::string>("t")},
      {"velmo://x/../../bind/.?token=t", std::nullopt},  // "/bind/"
      {"velmo:/bind/x/..?token=t", std::nullopt},        // "/bind/"
      {"velmo:./bind?token=t", std::nullopt},            // an opaque path stays as written
  };
  for (auto& c : cases) EXPECT_EQ(binding_link_token(c.uri), c.want) << c.uri;
}


constexpr const char* kGoodToken =
    R"({"access":"ACCESS-1","refresh":"REFRESH-2","profile":{"id":"u1","email":"e@x","quota_used":3}})";

TEST_F(StoreFixture, ExchangeRefreshAndSignOutAgainstTheAccountService) {
  FakeAccountService svc, other;
  use_env({{"VELMO_ACCOUNT_ORIGIN", svc.base()}, {"VELMO_AUTH_BASE", other.base()}});
  svc.script("/auth/desktop/token", 200, kGoodToken);
  auto p = exchange_sign_in_code(store, "CODE-SECRET", "VERIFIER-SECRET", "dev1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->email, "e@x");
  EXPECT_EQ(tokens.access_token(), "ACCESS-1");
  EXPECT_EQ(store.load_refresh_token(), "REFRESH-2");
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].body, R"({"code":"CODE-SECRET","code_verifier":"VERIFIER-SECRET","device_id":"dev1"})");
  EXPECT_FALSE(svc.requests()[0].headers.count("Authorization"));

  svc.script("/auth/desktop/token", 401, "nope <b>");
  EXPECT_EQ(err(exchange_sign_in_code(store, "c", "v", "d")), "token exchange failed: HTTP 401 \u2014 server said: nope <b>");
  svc.script("/auth/desktop/token", 200, R"({"access":"a","profile":{}})");
  auto parse = exchange_sign_in_code(store, "c", "v", "d");
  ASSERT_FALSE(parse) << svc.requests().back().body << " " << parse->email;
  EXPECT_EQ(parse.error().rfind("token parse failed: Failed to read JSON: missing field `refresh`", 0), 0u);
  EXPECT_EQ(tokens.access_token(), "ACCESS-1");

  // Refresh command goes to the account origin, never to VELMO_AUTH_BASE.
  svc.script("/auth/desktop/refresh", 500, "");
  EXPECT_EQ(err(refresh_now(store)), "refresh HTTP 500: ");
  svc.script("/auth/desktop/refresh", 200, R"({"access":"ACCESS-3","refresh":"REFRESH-3"})");
  EXPECT_EQ(err(refresh_now(store)).rfind("refresh parse: Failed to read JSON: missing field `profile`", 0), 0u);
  svc.script("/auth/desktop/refresh", 200, R"({"access":"ACCESS-3","refresh":"REFRESH-3","profile":{}})");
  keyring->set_writable(false);
  EXPECT_EQ(err(refresh_now(store)), kNoPersist);  // the rotated token could not be kept
  keyring->set_writable(true);
  EXPECT_EQ(tokens.access_token(), "ACCESS-1");
  auto ok = refresh_now(store);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(tokens.access_token(), "ACCESS-3");
  auto last = svc.requests().back();
  EXPECT_EQ(last.body, R"({"device_id":")" + *store.load_device_id() + R"(","refresh":"REFRESH-2"})");
  EXPECT_TRUE(other.requests().empty());

  // The keeper's refresh goes to VELMO_AUTH_BASE; a 401 there clears nothing.
  other.script("/auth/desktop/refresh", 401, "");
  EXPECT_FALSE(refresh_session(store));
  EXPECT_EQ(store.load_refresh_token(), "REFRESH-3");

  // A rejected refresh signs the device out, access token included.
  svc.script("/auth/desktop/refresh", 401, "");
  auto rejected = refresh_now(store);
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(*rejected);
  EXPECT_FALSE(store.load_refresh_token());
  EXPECT_FALSE(tokens.access_token());
  EXPECT_EQ(dump_json(auth_status(store)), R"({"kind":"anonymous"})");

  // Sign-out sends DELETE and empties everything.
  svc.script("/auth/desktop/token", 200, kGoodToken);
  ASSERT_TRUE(exchange_sign_in_code(store, "c", "v", "d"));
  EXPECT_EQ(dump_json(auth_status(store)),
            R"({"kind":"signed_in","user_id":"","email":"","name":"","tier":"free","quota_used":0})");
  sign_out(store);
  EXPECT_EQ(svc.requests().back().method, "DELETE");
  EXPECT_FALSE(store.load_refresh_token());
  EXPECT_FALSE(tokens.access_token());

  // Tokens, codes and verifiers never reach the debug log.
  std::string log = read_file(debug_log_path(*env));
  for (const char* secret : {"CODE-SECRET", "VERIFIER-SECRET", "ACCESS-1", "REFRESH-2", "REFRESH-3", "ACCESS-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Against an account service that never answers, every sign-in and session call held the end of
// the program for its 20 s limit and then answered a transport time-out. Quitting ends each at
// once: it answers the quitting text and changes nothing stored (sign-out still forgets the
// credentials, which the user asked for).
TEST_F(StoreFixture, ASilentAccountServiceHeldTheEnd) {
  using velmo::testing::FakeModelServer;
  FakeModelServer silent([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::wait_for_close()};
  });
  use_env({{"VELMO_ACCOUNT_ORIGIN", silent.url("")}, {"VELMO_AUTH_BASE", silent.url("")}});
  ASSERT_TRUE(store.store_refresh_token("REFRESH-1"));
  store.store_device_id("dev1");
  tokens.set_access_token("ACCESS-1");
  using Call = std::function<std::string(std::stop_token)>;
  const auto error_of = [](auto result) { return result ? std::string("answered") : result.error(); };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"exchange", [&](std::stop_token q) { return error_of(exchange_sign_in_code(store, "c", "v", "d", q)); }},
      {"refresh", [&](std::stop_token q) { return error_of(refresh_now(store, q)); }},
      {"keeper's refresh", [&](std::stop_token q) { return std::string(refresh_session(store, q) ? "refreshed" : "no"); }},
      {"binding",
       [&](std::stop_token q) {
         try {
           return std::string(bind_device(store, std::nullopt, q) ? "bound" : "no");
         } catch (const CommandError& e) {
           return std::string(e.what());
         }
       }},
  };
  const std::map<std::string, std::string> expected = {
      {"exchange", kQuittingText}, {"refresh", kQuittingText}, {"keeper's refresh", "no"}, {"binding", kQuittingText}};
  size_t sent = 0;
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    std::stop_source quit;
    auto answer = std::async(std::launch::async, [&, call = call] { return call(quit.get_token()); });
    EXPECT_TRUE(silent.wait_requests(++sent, testing::kGenerousWait));
    quit.request_stop();
    EXPECT_EQ(answer.get(), expected.at(what));
    EXPECT_EQ(store.load_refresh_token(), "REFRESH-1");
    EXPECT_EQ(tokens.access_token(), "ACCESS-1");
  }
  std::stop_source quit;
  auto out = std::async(std::launch::async, [&] { sign_out(store, quit.get_token()); });
  EXPECT_TRUE(silent.wait_requests(++sent, testing::kGenerousWait));
  quit.request_stop();
  out.get();
  EXPECT_FALSE(store.load_refresh_token());
  // Once quitting, nothing more is sent.
  EXPECT_EQ(err(exchange_sign_in_code(store, "c", "v", "d", quit.get_token())), kQuittingText);
  EXPECT_EQ(silent.requests().size(), sent);
}

// The session keeper's refresh against a silent service held the run's end for its 10 s limit
// (and a sign-in command waiting for the refresh's lock with it): quitting ends the keeper at once.
TEST_F(StoreFixture, QuittingEndsTheSessionKeepersRefresh) {
  using velmo::testing::FakeModelServer;
  FakeModelServer silent([](const FakeModelServer::Request&) {
    return FakeModelServer::Script{FakeModelServer::wait_for_close()};
  });
  use_env({{"VELMO_AUTH_BASE", silent.url("")}});
  ASSERT_TRUE(store.store_refresh_token("REFRESH-1"));
  store.store_device_id("dev1");
  ThreadGroup threads;
  std::stop_source quit;
  auto shared = std::make_shared<CredentialStore>(keyring, env, tokens);
  ASSERT_TRUE(start_keeper(threads, shared, std::shared_ptr<Clock>(&system_clock(), [](Clock*) {}), quit.get_token()));
  // Its first pass refreshes at once.
  EXPECT_TRUE(silent.wait_requests(1, testing::kGenerousWait));
  quit.request_stop();
  EXPECT_TRUE(threads.wait_ended_for(testing::kGenerousWait)) << "the keeper outlived quitting";
  threads.stop_all();
  EXPECT_EQ(store.load_refresh_token(), "REFRESH-1");
}

TEST_F(StoreFixture, DeviceBindingStoresACompleteReplyOnly) {
  FakeAccountService svc;
  use_env({{"VELMO_AUTH_BASE", svc.base()}, {"COMPUTERNAME", ""}, {"HOSTNAME", "h"}});
  svc.script("/api/me/devices/bind", 200,
             R"({"device_id":"D9","install_token":"I","access_token":"AT","refresh_token":"RT","profile":{"name":null}})");
  EXPECT_FALSE(bind_device(store, std::nullopt));
  EXPECT_EQ(keyring->size(), 0u);
  svc.script("/api/me/devices/bind", 500, "");
  EXPECT_FALSE(bind_device(store, "tok"));
  svc.script("/api/me/devices/bind", 200,
             R"({"device_id":"D9","install_token":"I","access_token":"AT","refresh_token":"RT","profile":{"email":"e"}})");
  auto p = bind_device(store, "tok");
  ASSERT_TRUE(p);
  EXPECT_EQ(dump_json(account_profile_json(*p)), R"({"id":"","email":"e","name":"","tier":"free"})");
  EXPECT_EQ(store.load_device_id(), "D9");
  EXPECT_EQ(*keyring->get(kKeyringService, "user_id", {})->value, "");
  EXPECT_EQ(tokens.access_token(), "AT");
  auto req = svc.requests().back();
  std::string ua = bind_user_agent();
  auto h = req.headers.find("User-Agent");
  ASSERT_NE(h, req.headers.end());
  EXPECT_EQ(h->second, ua);
  EXPECT_EQ(req.body.find(R"({"download_token":"tok","fingerprint":"sha256:)"), 0u) << req.body;
  EXPECT_NE(req.body.find(R"("os":"linux","public_ip":null,"ua":")"), std::string::npos) << req.body;
}

}  // namespace
}  // namespace velmo::auth
