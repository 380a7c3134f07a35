#pragma once
// Where the database server's notices go. Shared by the pool and its connections.

#include <functional>
#include <string_view>

namespace db {

// Hears each notice a server sends on a connection (a warning, a notice, the
// word that it is shutting down), as its severity and primary text:
// "WARNING: terminating connection due to immediate shutdown command". Called
// on the pool's threads, several at once: it must be safe for concurrent use,
// and short. Empty: notices are dropped.
using NoticeSink = std::function<void(std::string_view message)>;

}  // namespace db
