#pragma once
// A command whose work is one program's run: what it checks before and writes after runs on
// blocking threads, and no thread waits while the program runs (platform::ProcessRunner::run_async).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "command/command_table.hpp"
#include "command/responder.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"

namespace velmo::command {

// Settles `r`: `prepare()` runs on a blocking thread and answers a std::unique_ptr to a plan with
// spec() and limits(), or throws its refusal; the plan's program then runs through `runner`;
// `finish(plan, result)` runs on a blocking thread and answers the call's OJson, or throws. Both
// run with the call's read mark, so the kill switch is read as it stood when the call was read.
template <class Prepare, class Finish>
void answer_from_run(Responder& r, std::string_view label, std::shared_ptr<platform::ProcessRunner> runner,
                     Prepare prepare, Finish finish) {
  auto out = std::make_shared<Responder>(std::move(r));
  const std::string name(label);
  const uint64_t mark = current_read_mark();
  const auto refuse = [out, name](const core::Status& st) {
    settle_with(*out, name, [&](Responder&) { core::fail(st.error()); });
  };
  const core::Status queued = core::Runtime::get().submit_blocking(
      [out, name, mark, runner, refuse, prepare = std::move(prepare), finish = std::move(finish)]() mutable {
        ReadMarkScope scope(mark);
        settle_with(*out, name, [&](Responder&) {
          std::shared_ptr plan(prepare());
          runner->run_async(plan->spec(), plan->limits(),
                            [out, name, mark, plan, finish, refuse](platform::RunResult res) {
                              auto result = std::make_shared<platform::RunResult>(std::move(res));
                              const core::Status st = core::Runtime::get().submit_blocking([out, name, mark, plan, finish, result] {
                                ReadMarkScope scope(mark);
                                settle_with(*out, name, [&](Responder& o) { o.resolve(finish(*plan, *result)); });
                              });
                              if (!st) refuse(st);
                            });
        });
      });
  if (!queued) refuse(queued);
}

}  // namespace velmo::command
