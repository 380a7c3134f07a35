#include "http/server.h"

#include <microhttpd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "http/listen_socket.h"
#include "util/thread_name.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DaemonStop {
  void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStop>;

struct ResponseFree {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseFree>;

// The handler threads: started as requests come, up to a limit, and kept.
class Workers {
 public:
  explicit Workers(int maxThreads) : maxThreads_(static_cast<std::size_t>(std::max(maxThreads, 1))) {}
  ~Workers() { join(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  // Runs what is queued, then joins.
  void join() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    threads.clear();
  }

 private:
  void run() {
    util::nameThisThread("http-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// A connection as the loop sees it, from acceptance to close.
struct Tracked {
  int fd = -1;
  Clock::time_point deadline;
  std::size_t bytes = 0;   // of the request so far: head, then body
  bool requested = false;  // complete, and handed to a worker or answered
  bool cut = false;        // shut down here; the library closes it on its next look
  std::list<Tracked>::iterator self;
};

ResponsePtr makeResponse(const Response& r) {
  ResponsePtr out(MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                  MHD_RESPMEM_MUST_COPY));
  if (!out) return out;
  MHD_add_response_header(out.get(), MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  // One request per connection: nothing waits between scrapes.
  MHD_add_response_header(out.get(), MHD_HTTP_HEADER_CONNECTION, "close");
  if (r.status == 405) MHD_add_response_header(out.get(), MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  return out;
}

Response plain(int status, const char* body) { return Response{status, "text/plain; charset=utf-8", body}; }

}  // namespace

struct Server::Impl {
  Impl(std::vector<Route> r, ServerSettings s) : routes(std::move(r)), settings(s), workers(s.maxWorkers) {}

  // Everything below but the atomics, the workers and the eventfd belongs to
  // the loop thread: the library calls back only from its MHD_run there.
  const std::vector<Route> routes;
  const ServerSettings settings;
  std::list<Tracked> connections;  // in order of acceptance, so of deadline
  int open = 0;                    // not cut
  std::atomic<bool> stopping{false};
  std::atomic<int> inWorkers{0};  // requests suspended for a handler
  Workers workers;
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  Fd poller{::epoll_create1(EPOLL_CLOEXEC)};
  Daemon daemon;
  std::jthread loop;

  void wakeLoop() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void cut(Tracked& t) {
    if (t.cut) return;
    ::shutdown(t.fd, SHUT_RDWR);
    t.cut = true;
    --open;
  }

  void onStarted(MHD_Connection* c, void** context) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    Tracked& t = connections.emplace_back();
    t.fd = info != nullptr ? info->connect_fd : -1;
    t.deadline = Clock::now() + settings.connectionDeadline;
    t.self = std::prev(connections.end());
    *context = &t;
    ++open;
    if (stopping) {
      cut(t);
    } else if (open > settings.maxConnections) {
      // The oldest that has not finished its request makes room: under a crowd
      // of idle clients, a client that sends its request at once gets through.
      const auto victim =
          std::find_if(connections.begin(), connections.end(), [](const Tracked& x) { return !x.requested && !x.cut; });
      cut(victim != connections.end() ? *victim : t);
    }
  }

  void onClosed(void** context) {
    auto* t = static_cast<Tracked*>(*context);
    if (t == nullptr) return;
    if (!t->cut) --open;
    connections.erase(t->self);
    *context = nullptr;
  }

  MHD_Result queue(MHD_Connection* c, const Response& r) {
    ResponsePtr response = makeResponse(r);
    if (!response) return MHD_NO;
    return MHD_queue_response(c, static_cast<unsigned>(r.status), response.get());
  }

  MHD_Result onRequest(MHD_Connection* c, std::string_view path, std::string_view method, std::size_t* uploadSize,
                       void** requestContext) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* t = info != nullptr ? static_cast<Tracked*>(info->socket_context) : nullptr;
    if (t == nullptr || t->cut || t->requested || stopping) return MHD_NO;  // closed unanswered
    const Response tooLarge = plain(413, "request too large\n");
    if (*requestContext == nullptr) {
      // The head has been read, and the library has checked Content-Length:
      // a body announced past the cap is refused before it is read.
      *requestContext = t;
      const MHD_ConnectionInfo* head = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
      t->bytes = head != nullptr ? head->header_size : 0;
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      std::size_t announced = 0;
      if (length != nullptr) std::from_chars(length, length + std::strlen(length), announced);
      if (t->bytes > settings.maxRequestBytes || announced > settings.maxRequestBytes - t->bytes) {
        t->requested = true;
        return queue(c, tooLarge);
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      // A chunked body of no announced length: counted as it comes, dropped,
      // and refused at its end (the library answers only then), or cut off
      // at the deadline.
      t->bytes += *uploadSize;
      *uploadSize = 0;
      return MHD_YES;
    }
    if (t->bytes > settings.maxRequestBytes) {
      t->requested = true;
      return queue(c, tooLarge);
    }
    t->requested = true;
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return queue(c, plain(405, "method not allowed\n"));
    }
    const auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.path == path; });
    if (route == routes.end()) return queue(c, plain(404, "not found\n"));
    // A handler may wait (readiness asks the database): it runs on a worker,
    // and the loop goes on with the other connections meanwhile.
    ++inWorkers;
    MHD_suspend_connection(c);
    workers.post([this, c, handler = &route->handler] {
      const Response r = (*handler)();
      // A suspended connection takes its response from any thread.
      if (ResponsePtr response = makeResponse(r)) {
        MHD_queue_response(c, static_cast<unsigned>(r.status), response.get());
      }
      MHD_resume_connection(c);
      --inWorkers;
      // Without a thread of its own, the library processes the resume only
      // when the loop next runs it.
      wakeLoop();
    });
    return MHD_YES;
  }

  // Until the next deadline or the library's own timeout; -1: none.
  int waitMillis() const {
    long long wait = -1;
    MHD_UNSIGNED_LONG_LONG library = 0;
    if (MHD_get_timeout(daemon.get(), &library) == MHD_YES) wait = static_cast<long long>(library);
    for (const Tracked& t : connections) {
      if (t.cut) continue;
      const long long left = std::max<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now()).count(), 0);
      if (wait < 0 || left < wait) wait = left;
      break;  // the first not cut is the next deadline
    }
    return static_cast<int>(std::min<long long>(wait, 60'000));
  }

  void cutExpired() {
    const auto now = Clock::now();
    for (Tracked& t : connections) {
      if (t.deadline > now) break;
      cut(t);
    }
  }

  void run() {
    util::nameThisThread("http-loop");
    bool cutAll = false;
    for (;;) {
      if (stopping) {
        if (!cutAll) {
          for (Tracked& t : connections) cut(t);
          cutAll = true;
        }
        // Every suspended connection must be back with the library before it
        // stops; the workers' resumes wake this loop.
        if (inWorkers == 0) {
          MHD_run(daemon.get());
          return;
        }
      }
      epoll_event events[4];
      const int n = ::epoll_wait(poller.get(), events, 4, waitMillis());
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake.get()) {
          std::uint64_t count;
          (void)!::read(wake.get(), &count, sizeof count);
        }
      }
      cutExpired();
      MHD_run(daemon.get());
    }
  }
};

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                     const char* /*upload*/, std::size_t* uploadSize, void** requestContext) {
  return static_cast<Server::Impl*>(cls)->onRequest(c, url, method, uploadSize, requestContext);
}

void onConnection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->onStarted(c, context);
  } else {
    impl->onClosed(context);
  }
}

}  // namespace

util::Result<std::unique_ptr<Server>> Server::start(const ListenAddress& address, std::vector<Route> routes,
                                                    ServerSettings settings) {
  auto socket = detail::listenOn(address, settings.listenBacklog);
  if (!socket) return socket.error();

  auto impl = std::make_unique<Impl>(std::move(routes), settings);
  if (impl->wake.get() < 0 || impl->poller.get() < 0) {
    ::close(socket->fd);
    return util::Error(std::strerror(errno));
  }
  // The library's backstop: an idle timeout past the deadline, and a hard cap
  // above ours for the connections cut but not yet closed.
  const auto deadlineSeconds = std::chrono::ceil<std::chrono::seconds>(settings.connectionDeadline).count();
  const auto headroom = std::max(settings.maxConnections / 4, 16);
  impl->daemon.reset(MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &onRequest, impl.get(),  //
      MHD_OPTION_LISTEN_SOCKET, socket->fd,                                                   //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(settings.maxConnections + headroom),  //
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(deadlineSeconds + 1),              //
      // Room for a head up to the cap and the response's own headers; a larger
      // head is refused by the library itself.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(settings.maxRequestBytes + 8192),  //
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, impl.get(),                                        //
      MHD_OPTION_END));
  if (!impl->daemon) {
    // Not closed here: whether the library already has is not said.
    return util::Error("the HTTP server did not start");
  }
  const MHD_DaemonInfo* inner = MHD_get_daemon_info(impl->daemon.get(), MHD_DAEMON_INFO_EPOLL_FD);
  for (const int fd : {inner != nullptr ? inner->epoll_fd : -1, impl->wake.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (fd < 0 || ::epoll_ctl(impl->poller.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return util::Error("the HTTP server did not start");
    }
  }
  Impl* raw = impl.get();
  impl->loop = std::jthread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl), socket->port));
}

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() {
  impl_->stopping = true;
  impl_->wakeLoop();
  impl_->loop.join();
  impl_->workers.join();
  impl_->daemon.reset();
}

}  // namespace http
