#include "plugin_verify/commands.hpp"

#include "core/error.hpp"
#include "plugin_verify/minisign.hpp"

using namespace velmo::core;

namespace velmo::plugin_verify {

void register_plugin_verify_commands(command::CommandTable& t) {
  t.sync("plugin_verify_manifest", [](ArgReader& a, command::CallContext& ctx) -> OJson {
    std::vector<uint8_t> bytes = a.u8_list("manifestBytes");
    std::string signature = a.text("signature");
    auto key = ctx.platform.env->get(plugin_verify::kEnvPluginPubkey);
    std::string pubkey = key && !key->empty() ? *key : plugin_verify::kDefaultPluginPubkey;
    Status st = plugin_verify::verify_manifest(bytes, signature, pubkey);
    if (!st) fail(st.error());
    return true;
  });
}

}  // namespace velmo::plugin_verify
