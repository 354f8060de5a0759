#include "shared/commands/command.h"
