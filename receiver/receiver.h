// vernakd's run: listen, then one thread polls the listening socket and the
// open connections, turns each complete record into one output line and
// ends on SIGTERM, SIGINT or --max-records. All through the platform seam.
#pragma once

#include "receiver/options.h"

// Runs until stopped; the exit status: 0 after a stop, 1 when it could not
// start (port in use, output not writable) or polling failed.
int RunReceiver(const ReceiverOptions& options);
