#include "http_relay/relay.hpp"

#include <charconv>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/json_fast.hpp"
#include "core/spare_buffers.hpp"
#include "core/text.hpp"
#include "http_relay/stream.hpp"
#include "platform/http_url.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::http_relay {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kRecord = "LlmPostArgs";

std::pair<std::string, std::string> read_pair(const Json& v) {
  if (!v.is_array()) throw ValueError{core::format(kInvalidTypeText, describe_unexpected(v), kPairText)};
  if (v.size() < 2) throw ValueError{core::format(kInvalidLengthText, v.size(), kPairText)};
  std::pair<std::string, std::string> p{val::text(v[0]), val::text(v[1])};
  if (v.size() > 2)
    throw ValueError{core::format(kInvalidLengthText, v.size(), kFewerElementsText)};
  return p;
}

void append_number(std::string& out, uint64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// The answer's body: the JSON value the server sent, written compactly with its keys in ascending
// order, or {"raw": text} for anything else (text that is not UTF-8 made so). A model's answer is
// megabytes long, so it is written straight from the bytes received in one pass when it can be.
void append_body(std::string& out, const std::string& body) {
  if (json_fast::recode(body, out) == json_fast::Outcome::Read) return;
  // Text the quick reader leaves to the library's (or that is no JSON at all).
  if (std::optional<Json> parsed = parse_json(body)) {
    json_fast::write(out, *parsed);
    release_json(*parsed);
    return;
  }
  out += R"({"raw":)";
  if (!json_fast::write_text(out, body)) json_fast::write_text(out, text::lossy_utf8(body));
  out += '}';
}

}  // namespace

LlmPostArgs read_llm_post_args(const Json& v) {
  LlmPostArgs r;
  // In the array form every field has its place, the optional ones included.
  const Presence optional = v.is_array() ? Presence::Required : Presence::Optional;
  read_record(v, kRecord,
              {
                  {"url", Presence::Required, [&](const Json& j) { r.url = val::text(j); }},
                  {"headers", optional,
                   [&](const Json& j) {
                     if (!j.is_null()) r.headers = val::list(j, read_pair);
                   }},
                  {"body", Presence::Required, [&](const Json& j) { r.body = j; }},
                  {"timeout_ms", optional,
                   [&](const Json& j) {
                     if (!j.is_null()) r.timeout_ms = val::u64(j);
                   }},
              });
  return r;
}

namespace {

// One request on its way: what is sent, and what its answer is written with.
struct PostExchange {
  platform::HttpRequest req;
  // A body of megabytes is read into, and the answer written into, memory earlier answers gave back.
  std::string storage = take_spare_buffer();
  Streams* streams = nullptr;
  RelayRequest live;
  Steady::time_point started;
  explicit PostExchange(Streams* s) : streams(s), live(s) {}
};

// Checks the arguments and makes the request; throws CommandError.
std::unique_ptr<PostExchange> prepare_post(const LlmPostArgs& args, Streams* streams) {
  auto checked = platform::checked_http_url(args.url);
  if (!checked) fail(checked.error());
  auto x = std::make_unique<PostExchange>(streams);
  platform::HttpRequest& req = x->req;
  req.method = "POST";
  req.url = *checked;
  req.connect_timeout = kConnectLimit;
  req.read_timeout = std::chrono::milliseconds(args.timeout_ms ? std::min(*args.timeout_ms, kMaxReadMs) : kDefaultReadMs);
  req.body_cap = kBodyCap;
  req.default_content_type = kJsonType;
  // Caller headers hold provider keys: they must not follow a redirect to another origin.
  req.headers_cross_origin = false;
  if (args.headers)
    for (const auto& [name, value] : *args.headers) {
      if (auto wire = platform::check_wire_text("header", name + value); !wire) fail(wire.error());
      if (!name.empty() && !value.empty()) req.headers.emplace_back(name, value);
    }
  req.body = dump_json(args.body);
  req.body_storage = &x->storage;
  req.abort = x->live.abort();
  x->started = Steady::now();
  return x;
}

// The RelayResponse as JSON text for how the exchange ended; throws CommandError.
std::string post_answer(PostExchange& x, Result<platform::HttpResponse> r) {
  if (x.live.finish()) fail(x.streams ? stopped_text(*x.streams) : kStreamKilled);
  if (!r) fail(kTransport + r.error());
  if (r->status < 400 && r->read_error) fail(kRead + *r->read_error);

  // The RelayResponse record, its fields in order.
  std::string out = take_spare_buffer();
  out += R"({"status":)";
  append_number(out, r->status);
  out += R"(,"body":)";
  append_body(out, r->body);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - x.started).count();
  out += R"(,"content_type":)";
  auto ct = r->header("content-type");
  json_fast::write_text(out, ct ? text::lossy_utf8(*ct) : std::string());
  out += R"(,"elapsed_ms":)";
  append_number(out, static_cast<uint64_t>(elapsed));
  out += '}';
  give_spare_buffer(std::move(r->body));
  return out;
}

}  // namespace

std::string llm_post_json(platform::HttpClient& http, const LlmPostArgs& args, Streams* streams) {
  auto x = prepare_post(args, streams);
  return post_answer(*x, http.send(x->req));
}

void llm_post_json(Streams& streams, platform::HttpClient& http, const LlmPostArgs& args, command::Responder& answer) {
  std::shared_ptr<PostExchange> x = prepare_post(args, &streams);
  platform::HttpRequest req = std::move(x->req);
  start_exchange(streams, http, std::move(req),
                 [x, r = std::make_shared<command::Responder>(std::move(answer))](Result<platform::HttpResponse> res) {
                   // The answer (a model's, megabytes long) is written off the loop's thread, which
                   // carries the other exchanges' bytes meanwhile.
                   auto write = [x, r, res = std::make_shared<Result<platform::HttpResponse>>(std::move(res))] {
                     command::settle_with(*r, "llm_post_json",
                                          [&](command::Responder& out) { out.resolve_text(post_answer(*x, std::move(*res))); });
                   };
                   if (!Runtime::get().spawn(write)) write();
                 });
}

void register_http_relay_commands(command::CommandTable& t) {
  t.outside_later("llm_post_json", [](ArgReader& a, command::CallContext& ctx, command::Responder& answer) {
    LlmPostArgs args = a.req("args", read_llm_post_args);
    llm_post_json(streams_of(ctx.state), *ctx.platform.http, args, answer);
  });
  register_stream_commands(t);
}

}  // namespace velmo::http_relay
