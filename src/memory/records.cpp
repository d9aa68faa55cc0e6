#include "memory/records.hpp"

#include "core/args.hpp"

using namespace velmo::core;

namespace velmo::memory {
namespace {

using P = Presence;

std::optional<std::string> opt_text(const Json& v) { return val::text(v); }

Mention read_mention(const Json& v) {
  Mention m;
  read_record(v, "Mention",
              {Field{"name", P::Required, [&](const Json& x) { m.name = val::text(x); }},
               Field{"kind", P::Required, [&](const Json& x) { m.kind = val::text(x); }},
               Field{"role", P::DefaultAbsent, [&](const Json& x) { m.role = opt_text(x); }}});
  return m;
}

Relation read_relation(const Json& v) {
  Relation r;
  read_record(v, "Relation",
              {Field{"from", P::Required, [&](const Json& x) { r.from = val::text(x); }},
               Field{"rel", P::Required, [&](const Json& x) { r.rel = val::text(x); }},
               Field{"to", P::Required, [&](const Json& x) { r.to = val::text(x); }}});
  return r;
}

StanceSignal read_stance(const Json& v) {
  StanceSignal s;
  read_record(v, "StanceSignal",
              {Field{"topic", P::Required, [&](const Json& x) { s.topic = val::text(x); }},
               Field{"position", P::Required, [&](const Json& x) { s.position = val::text(x); }},
               Field{"polarity", P::Required, [&](const Json& x) { s.polarity = val::text(x); }}});
  return s;
}

TopicAdvance read_advance(const Json& v) {
  TopicAdvance a;
  read_record(v, "TopicAdvance",
              {Field{"topic", P::Required, [&](const Json& x) { a.topic = val::text(x); }},
               Field{"delta", P::Required, [&](const Json& x) { a.delta = val::f64(x); }}});
  return a;
}

LooseEndHint read_hint(const Json& v) {
  LooseEndHint h;
  read_record(v, "LooseEndHint",
              {Field{"action", P::Required, [&](const Json& x) { h.action = val::text(x); }},
               Field{"topic", P::Required, [&](const Json& x) { h.topic = val::text(x); }},
               Field{"gist", P::DefaultAbsent, [&](const Json& x) { h.gist = opt_text(x); }}});
  return h;
}

// ---- RFC 3339 ----

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

TurnRecord read_turn_record(const Json& v) {
  TurnRecord t;
  read_record(
      v, "TurnRecord",
      {Field{"session_id", P::Required, [&](const Json& x) { t.session_id = val::text(x); }},
       Field{"surface", P::Required, [&](const Json& x) { t.surface = val::text(x); }},
       Field{"ts", P::Required, [&](const Json& x) { t.ts = val::text(x); }},
       Field{"user_gist", P::DefaultAbsent, [&](const Json& x) { t.user_gist = opt_text(x); }},
       Field{"assistant_gist", P::DefaultAbsent, [&](const Json& x) { t.assistant_gist = opt_text(x); }},
       Field{"intent", P::DefaultAbsent, [&](const Json& x) { t.intent = opt_text(x); }},
       Field{"outcome", P::DefaultAbsent, [&](const Json& x) { t.outcome = opt_text(x); }},
       Field{"token_in", P::Default, [&](const Json& x) { t.token_in = val::i64(x); }},
       Field{"token_out", P::Default, [&](const Json& x) { t.token_out = val::i64(x); }},
       Field{"provider", P::Required, [&](const Json& x) { t.provider = val::text(x); }},
       Field{"model", P::Required, [&](const Json& x) { t.model = val::text(x); }},
       Field{"private", P::Default, [&](const Json& x) { t.is_private = val::boolean(x); }},
       Field{"project_id", P::DefaultAbsent, [&](const Json& x) { t.project_id = opt_text(x); }}});
  return t;
}

DigestPayload read_digest_payload(const Json& v) {
  DigestPayload d;
  read_record(
      v, "DigestPayload",
      {Field{"turn_gist", P::Required, [&](const Json& x) { d.turn_gist = val::text(x); }},
       Field{"mentions", P::Default, [&](const Json& x) { d.mentions = val::list(x, read_mention); }},
       Field{"relations", P::Default, [&](const Json& x) { d.relations = val::list(x, read_relation); }},
       Field{"stance_signals", P::Default,
             [&](const Json& x) { d.stance_signals = val::list(x, read_stance); }},
       Field{"topic_advances", P::Default,
             [&](const Json& x) { d.topic_advances = val::list(x, read_advance); }},
       Field{"loose_end_hint", P::DefaultAbsent, [&](const Json& x) { d.loose_end_hint = read_hint(x); }}});
  return d;
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, M) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, D))
    return std::nullopt;
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (!digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, m) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1) return std::nullopt;
  if (D > kDays[M - 1] + (M == 2 && leap(Y) ? 1 : 0)) return std::nullopt;
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;  // 60: a leap second
  size_t pos = 19;
  int64_t frac_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac_ms += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset_min * 60;
  return secs * 1000 + frac_ms;
}

}  // namespace velmo::memory
