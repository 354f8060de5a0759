// The Linux backend of the hardware facets: native probes over /proc, sysfs
// and (where a system bus runs) logind's sleep notices, and the interface
// source over getifaddrs and rtnetlink.
#pragma once

#include <memory>
#include <string>

#include "foundation/errors/error.h"

#include "platform/hardware/interface_source.h"
#include "platform/hardware/native_probes.h"

namespace qel::hardware::linux_backend {

// Where the backend reads from; tests point these at fixtures.
struct LinuxPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  // The D-Bus address that carries logind's PrepareForSleep signal; the
  // system bus when empty.
  std::string sleep_bus_address;
  // The bus name the signal must come from; any sender when empty (only for
  // a private test bus).
  std::string sleep_signal_sender = "org.freedesktop.login1";
};

std::shared_ptr<NativeProbes> NewLinuxProbes(LinuxPaths paths = {});

// The machine's descriptive name ("Studio Desk"), PRETTY_HOSTNAME of
// /etc/machine-info as hostnamectl sets it; fails when none is set. Stands in
// for the computer name where the host name says nothing.
Expected<std::string> PrettyHostName(const std::string& machine_info = "/etc/machine-info");

// The interface list of the calling thread's network namespace (sockets are
// opened lazily, in the namespace of the first caller).
std::shared_ptr<InterfaceSource> NewLinuxInterfaces(LinuxPaths paths = {});

}  // namespace qel::hardware::linux_backend
