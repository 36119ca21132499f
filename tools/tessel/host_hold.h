// `tessel host hold NAME [SIZE]`: holds a named file mapping for as long as it runs.
#pragma once

#include "tessel/command.h"

namespace tessel {

// args: the words after `hold` (NAME and an optional SIZE in bytes, default 4096). Creates the
// mapping or opens an existing one, prints "holding NAME" and keeps it until the process is
// terminated (SIGTERM, SIGINT, SIGHUP end it cleanly) or its standard input closes.
int host_hold(const Args& args);

}  // namespace tessel
