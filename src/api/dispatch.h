#pragma once
// The subscription callback: picks the handler by the message's kind label and
// hands the payload to a task. Runs on the NATS delivery thread only, so it
// does no decoding and no database work.

#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/report_ledger.h"
#include "api/task_executor.h"
#include "db/pool.h"
#include "log/logger.h"
#include "nats/message.h"

namespace api {

using Handler = void (*)(Report report, logging::Logger& logger, db::Pool& pool);

// The handler of a kind label, or nullptr for any other reply text. The whole
// text is compared, case-sensitively.
Handler handlerFor(std::string_view label);

// The kind label travels in the reply field. Any text other than the six labels,
// compared exactly, is ignored without a trace (but counted). A report is
// entered in the ledger, which may first hold the caller back (its budget).
void dispatchAgentMessage(logging::Logger& logger, db::Pool& pool, TaskExecutor& executor, ReportLedger& ledger,
                          nats::Message&& message);

}  // namespace api
