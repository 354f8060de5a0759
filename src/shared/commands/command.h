// Commands the cloud sends over MQTT and the acknowledgement of a speed test.
// Which names exist and what each does is decided where commands are
// dispatched; these records carry them as received.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json/fields.h"

namespace qel::commands {

// A command's name, as received.
using Name = std::string;

struct Command {
  std::string ID;
  commands::Name Name;
  int64_t Version = 0;
  std::map<std::string, std::string> AdditionalData;
  // The cloud expects an acknowledgement.
  bool AckRequired = false;

  static constexpr std::string_view kTypeName = "commands.Command";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("id", &Command::ID),
      json::Field("name", &Command::Name),
      json::Field("version", &Command::Version),
      json::Field("additionalData", &Command::AdditionalData),
      json::Field("ackRequired", &Command::AckRequired),
  };
};

// The body of the acknowledgement that answers a speed-test command.
struct SpeedtestCallback {
  // The identifier of the event that started the test, in UUID text form.
  std::string TestUUID;
  // The identifier and kind of a test already running, if any.
  std::string InProgressTestUUID;
  std::string InProgressTestType;

  static constexpr std::string_view kTypeName = "commands.SpeedtestCallback";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("test_uuid", &SpeedtestCallback::TestUUID),
      json::Field("in_progress_test_uuid", &SpeedtestCallback::InProgressTestUUID,
                  json::kOmitEmpty),
      json::Field("in_progress_test_type", &SpeedtestCallback::InProgressTestType,
                  json::kOmitEmpty),
  };
};

}  // namespace qel::commands
