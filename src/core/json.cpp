#include "core/json.hpp"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/format.hpp"
#include "core/json_fast.hpp"

namespace velmo::core {

std::string dump_json(const OJson& v) {
  std::string out;
  json_fast::write(out, v);
  return out;
}
std::string dump_json(const Json& v) {
  std::string out;
  json_fast::write(out, v);
  return out;
}

namespace {

// Never produced from JSON text, so a marker cannot be forged by a client.
constexpr std::uint64_t kDuplicateSubtype = 0xd0;

Json duplicate_marker() { return Json::binary({}, kDuplicateSubtype); }

// Builds the value event by event (the library's reader does not recurse), refusing nesting beyond
// kMaxJsonDepth as soon as it opens, and notes the top-level "id" on the way so that a request
// that fails later can still be answered under its id.
class Builder {
 public:
  explicit Builder(bool mark_duplicates) : mark_duplicates_(mark_duplicates) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
  bool string(Json::string_t& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    auto* obj = stack_.back()->get_ptr<Json::object_t*>();
    if (stack_.size() == 1) top_key_ = k;
    auto it = obj->find(k);
    if (it != obj->end() && mark_duplicates_) {
      it->second = duplicate_marker();
      // The repeated value is read but kept nowhere the caller looks.
      slot_ = &discarded_.emplace_back();
    } else {
      slot_ = &(*obj)[k];
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // 406: a number that no double holds (1e400).
    if (ex.id == 406) why_ = core::format(kJsonNumberOutOfRange, last_token);
    else why_ = core::format(kJsonSyntax, position);
    return false;
  }

  Json root;
  std::string why_;
  std::optional<Json> id_;

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool value(Json v) {
    if (stack_.size() == 1 && stack_.back()->is_object() && top_key_ == "id" && !id_) id_ = v;
    place(std::move(v));
    return true;
  }

  bool open(Json v) {
    if (stack_.size() >= kMaxJsonDepth) {
      why_ = core::format(kJsonTooDeep, kMaxJsonDepth);
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool mark_duplicates_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::deque<Json> discarded_;  // stable addresses while values are built into them
  std::string top_key_;
};

// Shared by parse_json and read_request.
std::optional<Json> parse(std::string_view text, std::string* why, bool mark_duplicates, std::optional<Json>* id) {
  json_fast::Outcome outcome;
  {
    static const Json marker = duplicate_marker();
    Json quick;
    // The quick reader takes no NUL anywhere, so a text it reads holds none.
    outcome = json_fast::read(text, mark_duplicates, marker, quick);
    if (outcome == json_fast::Outcome::Read) return quick;
  }
  // The library's reader takes a NUL for the end of the text and would read what stands before it
  // as the whole: a text holding one is not JSON at all.
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size())) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    if (why) *why = core::format(kJsonSyntax, at + 1);
    // A request's id that stands before the NUL is still its id: the refusal is answered under it.
    if (id) {
      Builder b(mark_duplicates);
      try {
        Json::sax_parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), &b,
                        nlohmann::detail::input_format_t::json, true, false);
      } catch (const std::exception&) {
        // Only the id is wanted; whatever stops the reading stops it.
      }
      *id = b.id_;
    }
    return std::nullopt;
  }
  // Not JSON, and nobody asks why: no need to read it again (a model's answer cut at its cap).
  if (outcome == json_fast::Outcome::Malformed && !why && !id) return std::nullopt;
  // Anything the quick reader is not sure of, refusals included, is the library reader's to decide.
  Builder b(mark_duplicates);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    // The reader reports through parse_error; this only guards against the unforeseen.
    if (b.why_.empty()) b.why_ = core::format(kJsonSyntax, 0);
    ok = false;
  }
  if (id) *id = b.id_;
  if (!ok) {
    if (why) *why = b.why_.empty() ? core::format(kJsonSyntax, text.size()) : b.why_;
    return std::nullopt;
  }
  return std::move(b.root);
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* why, JsonParseOptions opts) {
  return parse(text, why, opts.mark_duplicates, nullptr);
}

void release_json(Json& v) {
  if (!v.is_structured()) return;
  // Every non-empty container, parents before their children; emptied children first.
  std::vector<Json*> order{&v};
  for (size_t i = 0; i < order.size(); ++i)
    for (auto& child : *order[i])
      if (child.is_structured() && !child.empty()) order.push_back(&child);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if ((*it)->is_array()) (*it)->get_ref<Json::array_t&>().clear();
    else (*it)->get_ref<Json::object_t&>().clear();
  }
  v = nullptr;
}

bool is_duplicate_marker(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kDuplicateSubtype;
}

std::optional<std::string> find_duplicate(const Json& v) {
  // Explicit stack: values built in code are not bounded by kMaxJsonDepth.
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* cur = todo.back();
    todo.pop_back();
    if (cur->is_object()) {
      for (auto it = cur->begin(); it != cur->end(); ++it) {
        if (is_duplicate_marker(it.value())) return it.key();
      }
      for (auto it = cur->rbegin(); it != cur->rend(); ++it)
        if (it->is_structured()) todo.push_back(&*it);
    } else if (cur->is_array()) {
      // Only containers can hold keys: a long array of numbers is passed over in one sweep.
      for (auto it = cur->rbegin(); it != cur->rend(); ++it)
        if (it->is_structured()) todo.push_back(&*it);
    }
  }
  return std::nullopt;
}

std::string duplicate_field(std::string_view key) { return core::format(kDuplicateField, key); }

BridgeRequest read_request(std::string_view text) {
  BridgeRequest r;
  const auto fail = [&](std::string_view reason) {
    r.error = core::format(kMalformedRequest, reason);
    return std::move(r);
  };
  std::string why;
  std::optional<Json> id;
  auto v = parse(text, &why, true, &id);
  if (!v) {
    if (id && !is_duplicate_marker(*id)) r.id = std::move(*id);
    return fail(why);
  }
  if (!v->is_object()) return fail(kNotARequest);
  if (auto it = v->find("id"); it != v->end()) {
    if (is_duplicate_marker(*it)) return fail(duplicate_field("id"));
    // An id is echoed back as it came: one holding repeated keys cannot be.
    if (find_duplicate(*it)) return fail(duplicate_field(*find_duplicate(*it)));
    r.id = std::move(*it);
  }
  auto cmd = v->find("cmd");
  if (cmd != v->end() && is_duplicate_marker(*cmd)) return fail(duplicate_field("cmd"));
  if (cmd == v->end() || !cmd->is_string()) return fail(kNotARequest);
  r.cmd = cmd->get<std::string>();
  if (auto it = v->find("args"); it != v->end()) {
    if (is_duplicate_marker(*it)) return fail(duplicate_field("args"));
    r.args = std::move(*it);
  }
  return r;
}

}  // namespace velmo::core
