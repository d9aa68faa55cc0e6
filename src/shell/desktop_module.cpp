#include "shell/desktop_module.hpp"

#include "shell/picture_decoder.hpp"
#include "shell/shell.hpp"

namespace {

int run(int argc, char** argv, const velmo::config::AppContext& ctx, const velmo::command::CommandTable& table,
        velmo::command::ManagedState& state, velmo::platform::Platform& platform, velmo::command::SetupHook setup,
        std::function<void(velmo::command::AppHandle&)> on_summon, velmo::command::RunControl* control) {
  return velmo::shell::run_desktop(argc, argv, ctx, table, state, platform, std::move(setup), std::move(on_summon), control);
}

constexpr velmo::shell::DesktopModule kModule{velmo::shell::kDesktopModuleVersion, VELMO_VERSION, &run,
                                              &velmo::shell::picture_decoder_main};

}  // namespace

extern "C" __attribute__((visibility("default"))) const velmo::shell::DesktopModule* velmo_desktop_module() {
  return &kModule;
}
