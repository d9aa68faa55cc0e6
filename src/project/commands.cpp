#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "command/answer_from_blocking.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/paths.hpp"
#include "git/git.hpp"
#include "project/project.hpp"

using namespace velmo::core;

namespace velmo::project {

namespace {

Template read_template(const Json& v) {
  return static_cast<Template>(
      val::variant(v, {"empty", "python-fastapi", "vite-react", "rust-cli", "flutter", "custom"}));
}

template <class Files>
OJson files_to_json(Files files) {
  OJson out = OJson::array();
  out.get_ref<OJson::array_t&>().reserve(files.size());
  for (auto& f : files) {
    OJson o = OJson::object();
    o["path"] = std::move(f.path);
    o["mtimeUnix"] = f.mtime_unix;
    o["size"] = f.size;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

void register_project_commands(command::CommandTable& t) {
  t.async_later("list_project_files", [](ArgReader& a, command::CallContext&, command::Responder& answer) {
    auto path = a.text("path");
    uint32_t limit = a.u32("limit");
    require_no_nul("path", path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) fail(core::format(paths::kPathMissingText, path));
    limit = std::clamp(limit, kMinListLimit, kMaxListLimit);
    answer_from_blocking(
        answer, "file walker", [path, limit] { return list_project_files_blocking(path, limit); },
        [](auto files) { return files_to_json(std::move(files)); });
  });

  t.async_later("create_project_folder", [](ArgReader& a, command::CallContext& ctx, command::Responder& answer) {
    ScaffoldArgs s;
    s.name = a.text("name");
    s.path = a.text("path");
    s.tmpl = a.req("template", read_template);
    s.git_init = a.boolean("gitInit");
    s.commit_msg = a.text("commitMsg");
    s.stack_hints = a.text_list("stackHints");
    // The name and the stack hints only become file contents and keep their bytes; the path and
    // the commit message reach the system cut at a NUL.
    require_no_nul("path", s.path);
    require_no_nul("commitMsg", s.commit_msg);
    answer_from_blocking(
        answer, "create_project_folder",
        // Its git runs end when the program quits, as every git run does.
        [s, r = std::make_shared<git::GitRunner>(ctx.platform.runner, ctx.state.service<git::GitRuns>())] {
          return create_project_folder_blocking(*r, s);
        },
        [](auto made) { return OJson(std::move(made)); });
  });
}

}  // namespace velmo::project
