#include "auth/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/args.hpp"
#include "core/format.hpp"

using namespace velmo::core;

namespace velmo::auth {

namespace {

constexpr const char* kPosition = "at line {} column {}";
constexpr const char* kEofWhileParsing = "EOF while parsing {} {}";
constexpr const char* kTrailingCharacters = "trailing characters {}";

// Line and column (1-based line; the column of the last byte read, 0 before any) after the first
// `consumed` bytes.
std::string position_after(std::string_view body, size_t consumed) {
  consumed = std::min(consumed, body.size());
  size_t line = 1, col = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (body[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return core::format(kPosition, line, col);
}

// Where reading stopped: the end of the document (trailing white space aside), as line and column.
std::string position(std::string_view body) {
  size_t end = body.size();
  while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\n' || body[end - 1] == '\r' || body[end - 1] == '\t'))
    --end;
  return position_after(body, end);
}

// Reads a text only to find where and why it stops being JSON.
struct SyntaxProbe {
  bool failed = false;
  size_t position = 0;
  std::string detail;  // the reader's own words for what went wrong

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    failed = true;
    position = pos;
    detail = ex.what();
    return false;
  }
};

// Why `body` is not JSON, in the reader's words, ending with where reading stopped:
// "EOF while parsing a value at line 1 column 0", "trailing characters at line 1 column 4".
std::string syntax_message(std::string_view body, const std::string& fallback) {
  SyntaxProbe probe;
  try {
    Json::sax_parse(body.begin(), body.end(), &probe, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
  }
  if (!probe.failed) return fallback + " " + position(body);
  constexpr std::string_view kLead = "syntax error while parsing ";
  const size_t at = probe.detail.find(kLead);
  if (at == std::string::npos) return fallback + " " + position_after(body, probe.position);
  std::string_view rest = std::string_view(probe.detail).substr(at + kLead.size());
  const size_t dash = rest.find(" - ");
  const std::string_view context = rest.substr(0, dash);
  const std::string_view what = dash == std::string_view::npos ? rest : rest.substr(dash + 3);
  if (what.find("unexpected end of input") != std::string_view::npos ||
      what.find("missing closing quote") != std::string_view::npos) {
    const char* of = what.find("missing closing quote") != std::string_view::npos ? "a string"
                     : context.starts_with("object")                               ? "an object"
                     : context.starts_with("array")                                ? "a list"
                                                                                   : "a value";
    return core::format(kEofWhileParsing, of, position_after(body, body.size()));
  }
  if (what.find("expected end of input") != std::string_view::npos)
    return core::format(kTrailingCharacters, position_after(body, probe.position));
  return std::string(what) + " " + position_after(body, probe.position);
}

template <class T>
Result<T> read(std::string_view body, const std::function<void(const Json&, T&)>& fill) {
  std::string why;
  auto v = parse_json(body, &why, JsonParseOptions{.mark_duplicates = true});
  if (!v) return Result<T>::error(core::format(kReadJsonFailed, syntax_message(body, why)));
  T out;
  try {
    fill(*v, out);
  } catch (const ValueError& e) {
    return Result<T>::error(core::format(kReadJsonFailed, e.reason + " " + position(body)));
  }
  return out;
}

void fill_profile(const Json& v, Profile& p) {
  read_record(v, "Profile",
              {{"id", Presence::Default, [&](const Json& x) { p.id = val::text(x); }},
               {"email", Presence::Default, [&](const Json& x) { p.email = val::text(x); }},
               {"name", Presence::Default, [&](const Json& x) { p.name = val::text(x); }},
               {"avatar_url", Presence::Default, [&](const Json& x) { p.avatar_url = val::text(x); }},
               {"tier", Presence::Default, [&](const Json& x) { p.tier = val::text(x); }},
               {"quota_used", Presence::Default, [&](const Json& x) { p.quota_used = val::u64(x); }},
               {"quota_limit", Presence::Default, [&](const Json& x) { p.quota_limit = val::u64(x); }}});
}

void fill_account(const Json& v, AccountProfile& p) {
  read_record(v, "AccountProfile",
              {{"id", Presence::Default, [&](const Json& x) { p.id = val::text(x); }},
               {"email", Presence::Default, [&](const Json& x) { p.email = val::text(x); }},
               {"name", Presence::Default, [&](const Json& x) { p.name = val::text(x); }},
               {"tier", Presence::Default, [&](const Json& x) { p.tier = val::text(x); }}});
}

}  // namespace

OJson profile_json(const Profile& p) {
  OJson o = OJson::object();
  o["id"] = p.id;
  o["email"] = p.email;
  o["name"] = p.name;
  o["avatar_url"] = p.avatar_url;
  o["tier"] = p.tier;
  o["quota_used"] = p.quota_used;
  o["quota_limit"] = p.quota_limit;
  return o;
}

OJson account_profile_json(const AccountProfile& p) {
  OJson o = OJson::object();
  o["id"] = p.id;
  o["email"] = p.email;
  o["name"] = p.name;
  o["tier"] = p.tier;
  return o;
}

Result<Profile> read_profile(std::string_view body) {
  return read<Profile>(body, [](const Json& v, Profile& p) { fill_profile(v, p); });
}

Result<TokenResponse> read_token_response(std::string_view body, std::string_view record) {
  std::string name(record);
  return read<TokenResponse>(body, [&](const Json& v, TokenResponse& t) {
    read_record(v, name,
                {{"access", Presence::Required, [&](const Json& x) { t.access = val::text(x); }},
                 {"refresh", Presence::Required, [&](const Json& x) { t.refresh = val::text(x); }},
                 {"expires_in", Presence::Default, [&](const Json& x) { t.expires_in = val::i64(x); }},
                 {"profile", Presence::Required, [&](const Json& x) { fill_profile(x, t.profile); }}});
  });
}

Result<RefreshWire> read_refresh_wire(std::string_view body) {
  return read<RefreshWire>(body, [](const Json& v, RefreshWire& t) {
    read_record(v, "RefreshWire",
                {{"access", Presence::Required, [&](const Json& x) { t.access = val::text(x); }},
                 {"refresh", Presence::Required, [&](const Json& x) { t.refresh = val::text(x); }},
                 {"expires_in", Presence::Default, [&](const Json& x) { t.expires_in = val::i64(x); }},
                 {"profile", Presence::Optional, [](const Json&) {}}});
  });
}

Result<BindResponse> read_bind_response(std::string_view body) {
  return read<BindResponse>(body, [](const Json& v, BindResponse& b) {
    read_record(v, "BindResponse",
                {{"device_id", Presence::Required, [&](const Json& x) { b.device_id = val::text(x); }},
                 {"install_token", Presence::Required, [&](const Json& x) { b.install_token = val::text(x); }},
                 {"access_token", Presence::Required, [&](const Json& x) { b.access_token = val::text(x); }},
                 {"refresh_token", Presence::Required, [&](const Json& x) { b.refresh_token = val::text(x); }},
                 {"matched_via", Presence::Default, [&](const Json& x) { b.matched_via = val::text(x); }},
                 {"profile", Presence::Required, [&](const Json& x) { fill_account(x, b.profile); }}});
  });
}

}  // namespace velmo::auth
