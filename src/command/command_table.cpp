#include "command/command_table.hpp"

#include <cstdlib>
#include <cstring>
#include <future>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

using namespace velmo::core;

namespace velmo::command {

namespace {
constexpr const char* kBadCommandName = "command table: bad or duplicate command name {}";
}  // namespace

void CommandTable::add(std::string_view name, Mode mode, CommandFn fn, Lane lane) {
  if (name.size() < kMinName || name.size() > kMaxName || find(name) != nullptr) {
    stderr_line(core::format(kBadCommandName, name));
    std::abort();
  }
  by_length_[name.size()].push_back(static_cast<uint16_t>(commands_.size()));
  commands_.push_back(Command{std::string(name), mode, lane, std::move(fn), {}});
}

void CommandTable::sync_text(std::string_view name, TextCommandFn fn, Lane lane) {
  add(name, Mode::Sync, [fn](ArgReader& args, CallContext& ctx) { return OJson::parse(fn(args, ctx)); }, lane);
  commands_.back().text_fn = std::move(fn);
}

void CommandTable::add_later(std::string_view name, Mode mode, Lane lane, LaterFn fn) {
  // Called directly (not through a dispatcher), the command is waited for: its answer comes back
  // as a value, its rejection as CommandError.
  auto waited = [fn](ArgReader& args, CallContext& ctx) {
    struct Settled {
      bool ok;
      std::string text;
    };
    auto answer = std::make_shared<std::promise<Settled>>();
    auto settled = answer->get_future();
    Responder r([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
    settle_with(r, args.command(), [&](Responder& out) { fn(args, ctx, out); });
    Settled s = settled.get();
    if (!s.ok) fail(std::move(s.text));
    return OJson::parse(s.text);
  };
  add(name, mode, std::move(waited), lane);
  commands_.back().later_fn = std::move(fn);
}

const Command* CommandTable::find(std::string_view name) const noexcept {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (uint16_t i : by_length_[name.size()]) {
    const Command& c = commands_[i];
    if (std::memcmp(c.name.data(), name.data(), name.size()) == 0) return &c;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

namespace {
thread_local uint64_t t_read_mark = kNoReadMark;
}  // namespace

uint64_t current_read_mark() { return t_read_mark; }
ReadMarkScope::ReadMarkScope(uint64_t mark) : before_(t_read_mark) { t_read_mark = mark; }
ReadMarkScope::~ReadMarkScope() { t_read_mark = before_; }

}  // namespace velmo::command
