// Fuzz target: the Wi-Fi readers of outside bytes. The first byte picks the
// reader: information elements (with every inference over them), a base64
// element text, or one nl80211 reply of each kind. Every input must parse or
// fail with an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/wifi/information_elements.h"
#include "platform/wifi/nl80211_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::wifi;
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto elements = parseInformationElements(bytes);
      (void)inferWifiStandard(elements, 2437);
      (void)inferWifiStandard(elements, 5180);
      (void)InferSecurity(elements, true);
      (void)ChannelWidthFromElements(elements);
      (void)SsidFromElements(elements);
      break;
    }
    case 1: {
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      auto elements = parseInformationElementsFromBase64(text);
      (void)inferWifiStandard(elements, 5955);
      break;
    }
    case 2:
      (void)ParseInterfaceMessage(bytes);
      (void)ParseStationMessage(bytes);
      (void)ParseSurveyMessage(bytes);
      break;
    default: {
      (void)ParseScanMessage(bytes);
      uint32_t wiphy = 0;
      std::vector<uint32_t> freqs;
      (void)ParseWiphyMessage(bytes, wiphy, freqs);
      (void)MessageCommand(bytes);
      (void)MessageInterfaceIndex(bytes);
      break;
    }
  }
  return 0;
}
