// A module with the WebRTC module's entry point and another interface
// version, for the loader's refusal.
#include "cloud/farlink/webrtc_module.h"

extern "C" __attribute__((visibility("default"))) const qel::farlink::WebRTCModule*
qel_webrtc_module() {
  static const qel::farlink::WebRTCModule table{999, qel::farlink::kWebRTCModuleBuild, nullptr,
                                                nullptr};
  return &table;
}
