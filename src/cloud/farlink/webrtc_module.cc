// The WebRTC module's one export (see webrtc_module.h). Built into the
// module only; the module's other symbols stay hidden.
#include "cloud/farlink/webrtc_module.h"

namespace qel::farlink {
namespace {

Expected<std::shared_ptr<PeerConnection>> ModuleNewPeerConnection(PeerSettings settings) {
  return NewPeerConnection(std::move(settings));
}

bool ModuleStackLoaded() { return WebRTCStackLoaded(); }

constexpr WebRTCModule kTable{kWebRTCModuleAbi, kWebRTCModuleBuild, &ModuleNewPeerConnection,
                              &ModuleStackLoaded};

}  // namespace
}  // namespace qel::farlink

extern "C" __attribute__((visibility("default"))) const qel::farlink::WebRTCModule*
qel_webrtc_module() {
  return &qel::farlink::kTable;
}
