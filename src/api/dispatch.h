#pragma once
// The subscription's two ways in. On the NATS reader's thread, while the
// delivery thread has nothing left (dispatchAtOnce): small reports are handled
// there and then, as long as nothing would make the reader wait, so that at a
// steady rate a report costs no hand-over at all. On the delivery thread
// (dispatchAgentMessage), for the rest: the callback picks the handler by the
// message's kind label and runs it, or hands the payload to a task; it handles
// a small report itself while the pool has room (decoding it and queueing its
// statement, never waiting for the database), and leaves the rest, and
// everything under a backlog, to the executor. The two never run at once.

#include <cstddef>
#include <span>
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
// entered in the ledger, which may first hold the caller back (its budget). A
// submit may wait for the pool's room if other callers took it first; no pool
// completion waits for the delivery thread, so that wait always ends.
// The reports of one kind reach the pool in the order they were received: the
// executor runs them in the kind's lane, and one is handled here only while its
// lane is idle. shareStatements: check-ins and public IPs may share statements.
// Must be the only caller for its executor's lanes (the delivery thread).
void dispatchAgentMessage(logging::Logger& logger, db::Pool& pool, TaskExecutor& executor, ReportLedger& ledger,
                          nats::Message&& message, bool shareStatements = true);

// The same for the messages of one read, on the NATS reader's thread while the
// delivery thread has none left: handles from the front those that need no
// wait at all (ignored ones, and small check-ins and public IPs while the
// ledger and the pool have room and their kind's lane is idle), and returns
// how many; the rest go to dispatchAgentMessage, in order. Their statements
// reach the pool together, as one batch.
std::size_t dispatchAtOnce(logging::Logger& logger, db::Pool& pool, const TaskExecutor& executor,
                           ReportLedger& ledger, std::span<nats::Message> messages, bool shareStatements = true);

}  // namespace api
