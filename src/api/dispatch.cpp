#include "api/dispatch.h"

#include <array>

namespace api {

namespace {

// In the order of ReportKind.
constexpr std::array<Handler, kReportKinds> kHandlers{
    handleHello, handlePublicIP, handleAgentInfo, handleDisks, handleWinSvc, handleWMI,
};

}  // namespace

Handler handlerFor(std::string_view label) {
  const auto kind = kindFor(label);
  return kind ? kHandlers[static_cast<std::size_t>(*kind)] : nullptr;
}

void dispatchAgentMessage(logging::Logger& logger, db::Pool& pool, TaskExecutor& executor, ReportLedger& ledger,
                          nats::Message&& message) {
  const auto kind = kindFor(message.reply);
  if (!kind) return ledger.ignored();
  Handler handler = kHandlers[static_cast<std::size_t>(*kind)];
  const ReportLedger::Ticket ticket = ledger.receive(*kind, message.payload.size());
  Report report{std::move(message.payload), ticket};
  executor.submit([handler, report = std::move(report), &logger, &pool]() mutable {
    handler(std::move(report), logger, pool);
  });
}

}  // namespace api
