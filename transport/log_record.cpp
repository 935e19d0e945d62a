/*
 * Defines the process-wide record, constant-initialised and so zero before constructors run.
 */
#include "transport/log_record.h"

LogRecord gLogRecord{};
