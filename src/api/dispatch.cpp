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

bool handledInline(ReportKind kind, std::size_t payloadBytes) {
  return (kind == ReportKind::Hello || kind == ReportKind::PublicIP) && payloadBytes <= kInlineBytes;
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
  const auto lane = static_cast<std::size_t>(*kind);
  // Only while the pool takes statements without waiting: under a backlog the
  // reports queue with the workers, and the delivery thread keeps up with the
  // link. And only behind none of its kind: those go first.
  if (handledInline(*kind, report.payload.size()) && pool.hasRoom() && executor.laneIdle(lane)) {
    return handler(std::move(report), logger, pool);
  }
  executor.submit(lane, [handler, report = std::move(report), &logger, &pool]() mutable {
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
      // Each check, before its report: the ledger and the pool would otherwise
      // make this thread wait, and the lane has its kind's earlier reports.
      if (!handledInline(*kind, message.payload.size()) || !ledger.hasRoomFor(message.payload.size()) ||
          !pool.hasRoom() || !executor.laneIdle(static_cast<std::size_t>(*kind))) {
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
