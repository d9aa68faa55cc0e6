#include "plugin_verify/minisign.hpp"

namespace velmo::plugin_verify {

const char* const kDefaultPluginPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQ3REY1OTU1ODZCOURFQgpSV1Rybld0WWxmVjl0TGd4NVZUUHU0UWF3"
    "VjcxaW1JR1FMRGx5YW1Bd2N5bUh2ZEN1N0VORklJaAo=";

}  // namespace velmo::plugin_verify
