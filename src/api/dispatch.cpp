#include "api/dispatch.h"

#include <array>

namespace api {

namespace {

// In the order of ReportKind.
constexpr std::array<Handler, kReportKinds> kHandlers{
    handleHello, handlePublicIP, handleAgentInfo, handleDisks, handleWinSvc, handleWMI,
};

// Check-ins and public IPs: a few hundred bytes, decoded in well under a
// microsecond, one statement. Handed to a worker, each would cost two wake-ups
// more (the worker's, and the delivery thread's for the next message) than the
// work itself. Inventories build up to tens of kilobytes of JSON: they go to the
// workers, so that the check-ins behind them are not held up.
constexpr std::size_t kInlineBytes = 4096;

// Handled by the calling thread itself: a small check-in or public IP, only
// while the pool takes statements without waiting (under a backlog the reports
// queue with the workers, and the caller keeps up with the link), and only
// behind none of its kind at the workers (those go first).
bool handledHere(ReportKind kind, std::size_t payloadBytes, const db::Pool& pool, const TaskExecutor& executor) {
  return (kind == ReportKind::Hello || kind == ReportKind::PublicIP) && payloadBytes <= kInlineBytes &&
         pool.hasRoom() && executor.laneIdle(static_cast<std::size_t>(kind));
}

}  // namespace

Handler handlerFor(std::string_view label) {
  const auto kind = kindFor(label);
  return kind ? kHandlers[static_cast<std::size_t>(*kind)] : nullptr;
}

void dispatchAgentMessage(logging::Logger& logger, db::Pool& pool, TaskExecutor& executor, ReportLedger& ledger,
                          nats::Message&& message, bool shareStatements) {
  const auto kind = kindFor(message.reply);
  if (!kind) return ledger.ignored();
  Handler handler = kHandlers[static_cast<std::size_t>(*kind)];
  const ReportLedger::Ticket ticket = ledger.receive(*kind, message.payload.size());
  Report report{std::move(message.payload), ticket, shareStatements};
  if (handledHere(*kind, report.payload.size(), pool, executor)) return handler(std::move(report), logger, pool);
  executor.submit(static_cast<std::size_t>(*kind), [handler, report = std::move(report), &logger, &pool]() mutable {
    handler(std::move(report), logger, pool);
  });
}

std::size_t dispatchAtOnce(logging::Logger& logger, db::Pool& pool, const TaskExecutor& executor,
                           ReportLedger& ledger, std::span<nats::Message> messages, bool shareStatements) {
  db::Pool::Batch batch(pool);
  std::size_t handled = 0;
  for (nats::Message& message : messages) {
    const auto kind = kindFor(message.reply);
    if (!kind) {
      ledger.ignored();
    } else {
      // Before each report: the ledger, too, would otherwise make the reader wait.
      if (!handledHere(*kind, message.payload.size(), pool, executor) || !ledger.hasRoomFor(message.payload.size())) {
        break;
      }
      const ReportLedger::Ticket ticket = ledger.receive(*kind, message.payload.size());
      kHandlers[static_cast<std::size_t>(*kind)](Report{std::move(message.payload), ticket, shareStatements},
                                                  logger, pool);
    }
    ++handled;
  }
  return handled;
}

}  // namespace api
