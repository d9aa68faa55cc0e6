// Argument records and command registration of the gated OS actions.
#include "action_ops/commands.hpp"

#include "action_ops/gate.hpp"
#include "command/answer_from_run.hpp"
#include "command/managed_state.hpp"
#include "action_ops/ops.hpp"
#include "core/arg_fields.hpp"
#include "perception/journal.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::action_ops {

namespace {

using action_ops::FileDeleteArgs;
using action_ops::FileMoveArgs;
using action_ops::FileUndoArgs;
using action_ops::FileWriteArgs;
using action_ops::KillProcessArgs;
using action_ops::OpenAppArgs;
using action_ops::RunCommandArgs;
using action_ops::ServiceControlArgs;
using namespace fields;

const perception::KillSwitch& kill_switch(CallContext& ctx) { return ctx.state.service<perception::KillSwitch>(); }

OpenAppArgs read_open_app(const Json& v) {
  OpenAppArgs r;
  read_record(v, "OpenAppArgs",
              {{"path", kReq, text_into(r.path)},
               {"args", kOpt, [&](const Json& j) { r.args = text_list(j); }},
               {"cwd", kOpt, opt_text_into(r.cwd)},
               {"token", kReq, text_into(r.token)}});
  return r;
}

RunCommandArgs read_run_command(const Json& v) {
  RunCommandArgs r;
  read_record(v, "RunCommandArgs",
              {{"program", kReq, text_into(r.program)},
               {"args", kReq, [&](const Json& j) { r.args = text_list(j); }},
               {"cwd", kOpt, opt_text_into(r.cwd)},
               {"timeout_ms", kOpt, [&](const Json& j) { r.timeout_ms = val::u64(j); }},
               {"token", kReq, text_into(r.token)}});
  return r;
}

FileMoveArgs read_file_move(const Json& v) {
  FileMoveArgs r;
  read_record(v, "FileMoveArgs",
              {{"from", kReq, text_into(r.from)}, {"to", kReq, text_into(r.to)}, {"token", kReq, text_into(r.token)}});
  return r;
}

FileDeleteArgs read_file_delete(const Json& v) {
  FileDeleteArgs r;
  read_record(v, "FileDeleteArgs", {{"path", kReq, text_into(r.path)}, {"token", kReq, text_into(r.token)}});
  return r;
}

FileWriteArgs read_file_write(const Json& v) {
  FileWriteArgs r;
  read_record(v, "FileWriteArgs",
              {{"path", kReq, text_into(r.path)},
               {"content", kReq, text_into(r.content)},
               {"append", kOpt, [&](const Json& j) { r.append = val::boolean(j); }},
               {"token", kReq, text_into(r.token)}});
  return r;
}

FileUndoArgs read_file_undo(const Json& v) {
  FileUndoArgs r;
  read_record(v, "FileUndoArgs",
              {{"path", kReq, text_into(r.path)}, {"undo", kReq, text_into(r.undo)}, {"token", kReq, text_into(r.token)}});
  return r;
}

KillProcessArgs read_kill(const Json& v) {
  KillProcessArgs r;
  read_record(v, "KillProcessArgs",
              {{"pid", kReq, [&](const Json& j) { r.pid = val::u32(j); }}, {"token", kReq, text_into(r.token)}});
  return r;
}

ServiceControlArgs read_service(const Json& v) {
  ServiceControlArgs r;
  read_record(v, "ServiceControlArgs",
              {{"name", kReq, text_into(r.name)}, {"verb", kReq, text_into(r.verb)}, {"token", kReq, text_into(r.token)}});
  return r;
}

}  // namespace

void register_actions_commands(CommandTable& t) {
  t.control("orvu_ui_set_rate_limit", [](ArgReader& a, CallContext& ctx) {
    uint32_t requested = a.u32("maxPerMin");
    return OJson(ctx.state.service<action_ops::UiRateLimiter>().set_limit(requested));
  });
  t.control("orvu_ui_rate_limit_state", [](ArgReader&, CallContext& ctx) {
    action_ops::UiRateState s = ctx.state.service<action_ops::UiRateLimiter>().state();
    OJson o = OJson::object();  // keys in sorted order
    o["max_per_min"] = s.max_per_min;
    o["remaining"] = s.remaining;
    o["used_in_window"] = s.used_in_window;
    return o;
  });
  t.outside("orvu_open_app", [](ArgReader& a, CallContext& ctx) {
    return action_ops::open_app(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.runner, a.req("a", read_open_app));
  });
  t.outside_later("orvu_run_command", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    RunCommandArgs args = a.req("a", read_run_command);
    // Taken before the gate reads the switch: a switch turned on after that reading stops it.
    auto stop = std::make_shared<platform::RunStop>(kill_switch(ctx).stop_token());
    auto& store = ctx.state.service<store::Store>();
    const auto& kill = kill_switch(ctx);
    // The program runs holding no thread; the gate before it and the journal after it take one.
    answer_from_run(
        answer, "orvu_run_command", ctx.platform.runner,
        [&store, &kill, args, stop] { return std::make_unique<action_ops::RunCommandCall>(store, kill, args, stop); },
        [](action_ops::RunCommandCall& call, const platform::RunResult& r) { return call.finish(r); });
  });
  t.sync("orvu_file_move", [](ArgReader& a, CallContext& ctx) {
    return action_ops::file_move(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.files, a.req("a", read_file_move));
  });
  t.sync("orvu_file_delete", [](ArgReader& a, CallContext& ctx) {
    return action_ops::file_delete(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.files, a.req("a", read_file_delete));
  });
  t.sync("orvu_file_write", [](ArgReader& a, CallContext& ctx) {
    return action_ops::file_write(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.files, a.req("a", read_file_write));
  });
  t.sync("orvu_file_undo", [](ArgReader& a, CallContext& ctx) {
    return action_ops::file_undo(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.files, a.req("a", read_file_undo));
  });
  t.outside("orvu_kill_process", [](ArgReader& a, CallContext& ctx) {
    return action_ops::kill_process(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.processes, a.req("a", read_kill));
  });
  t.outside("orvu_service_control", [](ArgReader& a, CallContext& ctx) {
    return action_ops::service_control(ctx.state.service<store::Store>(), kill_switch(ctx), *ctx.platform.services, a.req("a", read_service));
  });
  t.outside("orvu_reveal_in_folder", [](ArgReader& a, CallContext& ctx) {
    action_ops::reveal_in_folder(ctx.state.service<store::Store>(), *ctx.platform.opener, a.text("path"));
    return OJson(nullptr);
  });
}

}  // namespace velmo::action_ops
