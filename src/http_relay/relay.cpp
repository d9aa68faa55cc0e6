#include "http_relay/relay.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "http_relay/stream.hpp"
#include "platform/http_url.hpp"
#include "platform/platform.hpp"

namespace velmo::http_relay {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kRecord = "LlmPostArgs";

std::pair<std::string, std::string> read_pair(const Json& v) {
  if (!v.is_array()) throw ValueError{velmo::format(kInvalidTypeText, describe_unexpected(v), kPairText)};
  if (v.size() < 2) throw ValueError{velmo::format(kInvalidLengthText, v.size(), kPairText)};
  std::pair<std::string, std::string> p{val::text(v[0]), val::text(v[1])};
  if (v.size() > 2)
    throw ValueError{velmo::format(kInvalidLengthText, v.size(), kFewerElementsText)};
  return p;
}

// The same value as OJson(v), its texts moved rather than copied (a model's answer is megabytes of
// text). Keys come in the sorted order of `v`. Nesting is bounded by the reader's depth limit.
OJson into_ordered(Json&& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string: return OJson(std::move(v.get_ref<std::string&>()));
    case nlohmann::detail::value_t::array: {
      OJson out = OJson::array();
      auto& items = out.get_ref<OJson::array_t&>();
      auto& from = v.get_ref<Json::array_t&>();
      items.reserve(from.size());
      for (auto& e : from) items.push_back(into_ordered(std::move(e)));
      return out;
    }
    case nlohmann::detail::value_t::object: {
      OJson out = OJson::object();
      auto& members = out.get_ref<OJson::object_t&>();
      auto& from = v.get_ref<Json::object_t&>();
      members.reserve(from.size());
      for (auto& [key, value] : from) members.emplace_back(key, into_ordered(std::move(value)));
      return out;
    }
    default: return OJson(v);
  }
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

OJson llm_post_json(platform::HttpClient& http, const LlmPostArgs& args) {
  auto checked = platform::checked_http_url(args.url);
  if (!checked) fail(checked.error());
  const std::string& url = *checked;

  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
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

  const auto started = Steady::now();
  auto r = http.send(req);
  if (!r) fail(kTransport + r.error());
  if (r->status < 400 && r->read_error) fail(kRead + *r->read_error);
  std::optional<Json> parsed = parse_json(r->body);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();

  OJson out = OJson::object();
  // Room for every field up front: growing would copy the members, the body with them (a const
  // key makes a member copied rather than moved).
  out.get_ref<OJson::object_t&>().reserve(4);
  out["status"] = r->status;
  if (parsed) {
    out["body"] = into_ordered(std::move(*parsed));
    release_json(*parsed);
  } else {
    OJson raw = OJson::object();
    raw["raw"] = text::is_valid_utf8(r->body) ? std::move(r->body) : text::lossy_utf8(r->body);
    out["body"] = std::move(raw);
  }
  auto ct = r->header("content-type");
  out["content_type"] = ct ? text::lossy_utf8(*ct) : std::string();
  out["elapsed_ms"] = static_cast<uint64_t>(elapsed);
  return out;
}

void register_http_relay_commands(CommandTable& t) {
  t.sync("llm_post_json", [](ArgReader& a, CallContext& ctx) {
    LlmPostArgs args = a.req("args", read_llm_post_args);
    return llm_post_json(*ctx.platform.http, args);
  });
  register_stream_commands(t);
}

}  // namespace velmo::http_relay
