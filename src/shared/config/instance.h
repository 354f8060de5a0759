// The instance name: several sensors can run side by side under one user when
// each is given one. It selects its own configuration and data directories
// and lets QEL_<INSTANCE>_X variables win over QEL_X.
//
// The name is process-wide, guarded by a lock of its own; every function here
// may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::config {

// "instance name must not be empty", or `instance name "lab-1" is invalid;
// use only letters, digits, and underscores` unless the whole name is ASCII
// letters, digits and underscores.
Status ValidateInstanceName(std::string_view name);

// Validates and stores the instance name. Called once at start, before
// anything reads the configuration or the directories.
Status SetInstance(std::string_view name);

// The instance name, "" when none is set.
std::string GetInstanceName();

// Tests only: forgets the instance name (SetInstance refuses the empty one).
void ResetInstanceForTesting();

// Looks up one environment variable: nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvLookup.
EnvLookup ProcessEnvLookup();

// The instance-aware lookup: with an instance name and a variable that begins
// with "QEL_", QEL_<INSTANCE>_<rest> wins when it is set, even to the empty
// text; otherwise the plain variable ("" when unset).
std::string Getenv(std::string_view name);
std::string Getenv(std::string_view name, std::string_view instance, const EnvLookup& lookup);

}  // namespace qel::config
