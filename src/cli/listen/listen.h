// Listen: the live terminal dashboard of one sensor (`qel listen`).
//
// Local mode: the host is an address with or without a port (without one,
// the configured sensor API port is added); an empty host lets the user
// pick a sensor announced on the local network first. Requests go over the
// sensor API with mutual TLS. Remote mode: the host is a sensor identifier,
// reached through a farlink connection after the login and the cloud's
// authorisation are checked.
//
// Returns the process's exit code: 0 when the user quits the dashboard (or
// the picker), 1 after a fatal failure, whose message is written first
// (standard error, with a line break; a terminal failure on standard
// output as "Alas, there's been an error: %v" without one). Run from the
// process's main thread before it starts other threads (SIGWINCH is blocked
// for the signalfd).
#pragma once

#include <functional>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::listen {

struct ListenOptions {
  // The login's current token (remote mode); fails with the login's
  // not-logged-in error when there is no login.
  std::function<Expected<std::string>(const runtime::Context&)> get_token;
};

int Listen(const std::string& host, bool remote, const ListenOptions& options);

// The host the dashboard uses: in local mode a host without ":" gets ":"
// and the port; otherwise unchanged.
std::string CompleteHost(const std::string& host, bool remote, int64_t port);

// The URL of a path on the host ("https://" + host + path); a host that is
// only ":port" means this machine.
std::string SensorURL(const std::string& host, const std::string& path);

}  // namespace qel::listen
