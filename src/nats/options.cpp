/*
 * Each function here packs its arguments into a closure that overwrites the matching fields when
 * it is run on an Options, so nothing changes before that and the option applied last wins.
 */
#include "nats/options.h"

#include <utility>

namespace nats {

Option withName(std::string name) {
  // Copies the captured name instead of moving it, so one Option can be applied repeatedly.
  return [name = std::move(name)](Options& o) { o.name = name; };
}
Option withUserInfo(std::string user, std::string password) {
  return [user = std::move(user), password = std::move(password)](Options& o) {
    o.user = user;
    o.password = password;
  };
}
Option withReconnectWait(std::chrono::milliseconds wait) {
  return [wait](Options& o) { o.reconnectWait = wait; };
}
Option withRetryOnFailedConnect(bool retry) {
  return [retry](Options& o) { o.retryOnFailedConnect = retry; };
}
Option withMaxReconnects(int max) {
  // A negative value means no limit. With 3, a server leaves the pool after three attempts without
  // a successful handshake, which resets the count; with 0 it leaves as soon as its link is lost.
  return [max](Options& o) { o.maxReconnect = max; };
}
Option withReconnectBufSize(int bytes) {
  return [bytes](Options& o) { o.reconnectBufSize = bytes; };
}
Option withClosedHandler(std::function<void()> handler) {
  return [handler = std::move(handler)](Options& o) { o.closedHandler = handler; };
}
Option withPingInterval(std::chrono::milliseconds interval) {
  return [interval](Options& o) { o.pingInterval = interval; };
}
Option withMaxPingsOut(int max) {
  return [max](Options& o) { o.maxPingsOut = max; };
}
Option withPendingLimits(int messages, std::int64_t bytes) {
  return [messages, bytes](Options& o) {
    o.pendingMsgsLimit = messages;
    o.pendingBytesLimit = bytes;
  };
}
Option withConnectTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Options& o) { o.connectTimeout = timeout; };
}
Option withAllowReconnect(bool allow) {
  return [allow](Options& o) { o.allowReconnect = allow; };
}
Option withHooks(Hooks hooks) {
  return [hooks = std::move(hooks)](Options& o) { o.hooks = hooks; };
}

}  // namespace nats
