// The host picker: a list of the sensors announced on the local network,
// replaced whole each time discovery delivers its table; enter picks the
// selected one, q or ctrl+c quits. Pure state and update, drawn by
// PickerView; the driver feeds it keys, sizes and service lists.
// Only the driver's loop thread touches a PickerModel.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/listen/panes/canvas.h"
#include "platform/discovery/service.h"

namespace qel::listen {

struct PickerItem {
  std::string name;  // the announced host name
  std::string host;  // the best address as text
  uint16_t port = 0;
};

// One row per service that has a best address, in table order.
std::vector<PickerItem> PickerItems(const discovery::ServiceTable& services);
// "host:port", an IPv6 address in brackets.
std::string JoinHostPort(const std::string& host, uint16_t port);

struct PickerServicesMsg {
  std::vector<PickerItem> items;
};
struct PickerKeyMsg {
  std::string key;
};
struct PickerSizeMsg {
  int width = 0, height = 0;
};
using PickerMsg = std::variant<PickerServicesMsg, PickerKeyMsg, PickerSizeMsg>;

struct PickerModel {
  std::vector<PickerItem> items;
  int selected = 0;
  int width = 20;   // the list's width
  int height = 14;  // the list's height (title, rows, pagination)
  std::string choice;
  bool quitting = false;
  bool done = false;  // the picker's program has ended

  // Rows shown per page.
  int PerPage() const;
};

// Returns true when the picker's program ends (enter, q, ctrl+c).
bool PickerUpdate(PickerModel& model, const PickerMsg& msg);
Block PickerView(const PickerModel& model);

}  // namespace qel::listen
