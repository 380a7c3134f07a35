#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "util/socket_address.h"
#include "util/thread_name.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// httplib hands the task queue a closure that holds the accepted socket and
// nothing else; the moment of acceptance rides beside it to the worker, which
// leaves it here for the connection's stream.
thread_local Clock::time_point tConnectionDeadline;

// A connection's socket with an overall deadline and a cap on the bytes read:
// every wait ends at the deadline, whatever the client trickles meanwhile.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::time_point deadline, std::size_t maxRead)
      : fd_(fd), deadline_(deadline), maxRead_(maxRead) {}

  bool is_readable() const override { return pos_ < len_ || waitFor(POLLIN); }
  bool is_writable() const override { return waitFor(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (total_ >= maxRead_) return -1;
      ssize_t n;
      do {
        if (!waitFor(POLLIN)) return -1;
        n = ::recv(fd_, buf_, std::min(sizeof buf_, maxRead_ - total_), MSG_DONTWAIT);
      } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      total_ += len_;
    }
    const std::size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (!waitFor(POLLOUT)) return -1;
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { describe(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { describe(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void describe(bool peer, std::string& ip, int& port) const {
    if (const auto address = util::socketAddress(fd_, peer)) {
      ip = address->ip;
      port = address->port;
    }
  }

  // True once the socket is ready for `events` (or failed: the next call says
  // how); false at the deadline.
  bool waitFor(short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  const int fd_;
  const Clock::time_point deadline_;
  const std::size_t maxRead_;
  std::size_t total_ = 0;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char buf_[4096];
};

// The workers: a thread per connection in progress, started as needed up to a
// limit and kept for the next ones. Each connection's deadline starts when it is
// queued: past the limit, a crowd of idle clients ties up the workers for one
// deadline, not one after another.
class Workers final : public httplib::TaskQueue {
 public:
  Workers(int maxThreads, std::chrono::milliseconds deadline)
      : maxThreads_(static_cast<std::size_t>(std::max(maxThreads, 1))), deadline_(deadline) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({Clock::now() + deadline_, std::move(fn)});
      if (jobs_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  // Runs what is queued (each closes its socket), then joins.
  void shutdown() override {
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
  struct Job {
    Clock::time_point deadline;
    std::function<void()> fn;
  };

  void run() {
    util::nameThisThread("http-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      tConnectionDeadline = job.deadline;
      job.fn();
      lock.lock();
    }
  }

  const std::size_t maxThreads_;
  const std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

void reuseAddressOnly(socket_t fd) {
  // Not SO_REUSEPORT (httplib's default): a second process on the same port
  // must fail to start, not share the port.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

struct Server::Impl {
  // httplib's parsing, routing and response writing, over a stream of our own
  // (deadline, byte cap) and one request per connection.
  class Core final : public httplib::Server {
   public:
    Core(std::vector<Route> routes, ServerSettings settings)
        : routes_(std::move(routes)), settings_(settings) {}

    // Cuts off the connections in progress; new ones are closed unanswered.
    void abortConnections() {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
    }

    void answer(const httplib::Request& req, httplib::Response& res) const {
      if (req.method != "GET" && req.method != "HEAD") {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("method not allowed\n", "text/plain; charset=utf-8");
        return;
      }
      const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == req.path; });
      if (route == routes_.end()) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
        return;
      }
      http::Response out = route->handler();
      res.status = out.status;
      res.set_content(std::move(out.body), out.contentType.c_str());
    }

   private:
    bool process_and_close_socket(socket_t fd) override {
      bool serve;
      {
        std::lock_guard lock(mutex_);
        serve = !stopping_;
        if (serve) active_.push_back(fd);
      }
      bool ok = false;
      if (serve) {
        DeadlineStream stream(fd, tConnectionDeadline, settings_.maxRequestBytes);
        bool closed = false;
        ok = process_request(stream, true, closed, nullptr);
        std::lock_guard lock(mutex_);
        std::erase(active_, fd);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      return ok;
    }

    const std::vector<Route> routes_;
    const ServerSettings settings_;
    std::mutex mutex_;
    std::vector<int> active_;
    bool stopping_ = false;
  };

  Impl(std::vector<Route> routes, ServerSettings settings) : core(std::move(routes), settings) {}

  Core core;
  std::future<void> ended;  // the listener's end
  std::jthread listener;
};

util::Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return util::Error("missing ] after the IPv6 address");
    out.host = std::string(text.substr(1, close - 1));
    if (out.host.empty()) return util::Error("empty IPv6 address");
    if (close + 1 >= text.size() || text[close + 1] != ':') return util::Error("missing :PORT after ]");
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return util::Error("missing :PORT (HOST:PORT, [IPv6]:PORT or :PORT)");
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return util::Error("an IPv6 address goes in brackets: [ADDRESS]:PORT");
    port = text.substr(colon + 1);
  }
  if (out.host.find_first_of(" \t\r\n") != std::string::npos) return util::Error("blank in the host");
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return util::Error("the port is not a number from 1 to 65535");
  }
  out.port = value;
  return out;
}

util::Result<std::unique_ptr<Server>> Server::start(const ListenAddress& address, std::vector<Route> routes,
                                                    ServerSettings settings) {
  if (!address.host.empty()) {
    // Name lookup's own words for a host that does not resolve.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found); rc != 0) {
      return util::Error(::gai_strerror(rc));
    }
    ::freeaddrinfo(found);
  }

  auto impl = std::make_unique<Impl>(std::move(routes), settings);
  Impl::Core& core = impl->core;
  core.new_task_queue = [settings] { return new Workers(settings.maxWorkers, settings.connectionDeadline); };
  core.set_socket_options(reuseAddressOnly);
  core.set_payload_max_length(settings.maxRequestBytes);
  core.set_pre_routing_handler([&core](const httplib::Request& req, httplib::Response& res) {
    core.answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Every address: IPv6 with IPv4 mapped, or IPv4 alone where IPv6 is off.
  std::vector<std::string> hosts;
  if (address.host.empty()) {
    hosts = {"::", "0.0.0.0"};
  } else {
    hosts = {address.host};
  }
  int bound = -1;
  int failure = 0;
  for (const std::string& host : hosts) {
    errno = 0;
    if (address.port == 0) {
      bound = core.bind_to_any_port(host);
    } else if (core.bind_to_port(host, address.port)) {
      bound = address.port;
    }
    if (bound > 0) break;
    failure = errno;
    if (failure != EAFNOSUPPORT && failure != EADDRNOTAVAIL) break;
  }
  if (bound <= 0) return util::Error(failure != 0 ? std::strerror(failure) : "cannot listen");

  std::promise<void> ended;
  impl->ended = ended.get_future();
  impl->listener = std::jthread([&core, ended = std::move(ended)]() mutable {
    util::nameThisThread("http-listen");
    core.listen_after_bind();
    ended.set_value();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl), bound));
}

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() {
  impl_->core.abortConnections();
  // stop() is a no-op until the listener has begun; repeat until it ends.
  do {
    impl_->core.stop();
  } while (impl_->ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  impl_->listener.join();
}

}  // namespace http
