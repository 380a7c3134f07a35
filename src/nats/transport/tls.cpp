// TLS client over a TcpStream (OpenSSL 3). The socket stays non-blocking; a
// reader and a writer thread share the SSL object, each call made under a mutex
// held only for that one non-blocking call, never while waiting on the socket.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "nats/transport/dial.h"
#include "nats/transport/wait.h"
#include "util/socket_address.h"

namespace nats::transport {

namespace {

using detail::WaitResult;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Drains this thread's OpenSSL error queue into one text.
std::string opensslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// OpenSSL's socket BIO sends without MSG_NOSIGNAL, so a write to a reset peer
// would raise SIGPIPE in whatever program uses this library. This BIO is that
// socket BIO with its write replaced; it lives for the rest of the process.
int sendWithoutSignal(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  errno = 0;
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

const BIO_METHOD* socketMethodWithoutSignal() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, sendWithoutSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

// The writer may, in rare cases, pull records off the socket that the reader
// then finds only in OpenSSL's buffer; this wakes a reader that is polling.
class Kick {
 public:
  Kick() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Kick(const Kick&) = delete;
  Kick& operator=(const Kick&) = delete;
  ~Kick() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void signal() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() {
    uint64_t v;
    (void)!::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<TcpStream> tcp, std::unique_ptr<SSL_CTX, SslCtxFree> ctx,
            std::unique_ptr<SSL, SslFree> ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  util::Error handshake(Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_.get());
      if (rc == 1) return {};
      int err = SSL_get_error(ssl_.get(), rc);
      int sysErr = errno;
      short events = 0;
      if (err == SSL_ERROR_WANT_READ) events = POLLIN;
      else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      if (events == 0) return handshakeError(err, sysErr);
      if (detail::waitFd(tcp_->fd(), events, waker_, deadline) != WaitResult::kReady) {
        return util::Error("tls: handshake: i/o timeout");
      }
    }
  }

  util::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (waker_.woken()) return closedError("read");
      // Drained before the call: a kick that comes after it still ends the wait below.
      kick_.drain();
      std::size_t got = 0;
      int err;
      int sysErr = 0;
      std::string sslText;
      {
        std::lock_guard lock(sslMutex_);
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        sysErr = errno;
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) sslText = opensslErrors();
      }
      switch (err) {
        case SSL_ERROR_NONE:
          return got;
        case SSL_ERROR_ZERO_RETURN:
          return std::size_t{0};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: {
          auto r = detail::waitFd(tcp_->fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waker_,
                                  readDeadline_, kick_.fd());
          if (r == WaitResult::kTimeout) return util::Error("read tls: i/o timeout");
          if (r == WaitResult::kWoken) return closedError("read");
          break;
        }
        case SSL_ERROR_SYSCALL:
          if (waker_.woken()) return closedError("read");
          if (sysErr == 0 && sslText.empty()) return std::size_t{0};
          return util::Error("read tls: " + (sslText.empty() ? detail::errnoText(sysErr) : sslText));
        default:
          if (waker_.woken()) return closedError("read");
          return util::Error("read tls: " + sslText);
      }
    }
  }

  util::Error write(std::string_view data) override {
    while (!data.empty()) {
      if (waker_.woken()) return closedError("write");
      std::size_t put = 0;
      int err;
      int sysErr = 0;
      std::string sslText;
      bool pending = false;
      {
        std::lock_guard lock(sslMutex_);
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &put);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        sysErr = errno;
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) sslText = opensslErrors();
        pending = SSL_has_pending(ssl_.get()) == 1;
      }
      if (pending) kick_.signal();
      switch (err) {
        case SSL_ERROR_NONE:
          data.remove_prefix(put);
          break;
        case SSL_ERROR_WANT_WRITE:
          if (detail::waitFd(tcp_->fd(), POLLOUT, waker_, std::nullopt) == WaitResult::kWoken) {
            return closedError("write");
          }
          break;
        case SSL_ERROR_WANT_READ:
          // The reader may consume what we wait for, so wait in short slices.
          if (detail::waitFd(tcp_->fd(), POLLIN, waker_, Clock::now() + std::chrono::milliseconds(20)) ==
              WaitResult::kWoken) {
            return closedError("write");
          }
          break;
        default:
          if (waker_.woken()) return closedError("write");
          return util::Error("write tls: " + (sslText.empty() ? detail::errnoText(sysErr) : sslText));
      }
    }
    return {};
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override { readDeadline_ = deadline; }

  void close() override {
    if (waker_.woken()) return;
    waker_.wake();
    tcp_->close();
  }

 private:
  static util::Error closedError(const char* op) {
    return util::Error(std::string(op) + " tls: use of closed network connection");
  }

  util::Error handshakeError(int err, int sysErr) {
    std::string text = opensslErrors();
    long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      text += std::string(text.empty() ? "" : ": ") + X509_verify_cert_error_string(verify);
    }
    if (text.empty()) {
      text = err == SSL_ERROR_SYSCALL && sysErr != 0 ? detail::errnoText(sysErr)
                                                    : "connection closed by the server";
    }
    return util::Error("tls: handshake: " + text);
  }

  // Declared first so that it is destroyed last: SSL does not own the descriptor.
  std::unique_ptr<TcpStream> tcp_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::mutex sslMutex_;
  detail::Waker waker_;
  Kick kick_;
  std::optional<Clock::time_point> readDeadline_;
};

}  // namespace

util::Result<std::unique_ptr<Stream>> startTls(std::unique_ptr<TcpStream> tcp, const TlsOptions& options,
                                              Clock::time_point deadline) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return util::Error("tls: " + opensslErrors());
  if (options.requireTls12 && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return util::Error("tls: " + opensslErrors());
  }
  // Servers often drop the link without close_notify; that is an end of stream here.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!options.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options.caFile.c_str(), nullptr) != 1) {
      return util::Error("tls: loading CA file " + options.caFile + ": " + opensslErrors());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return util::Error("tls: loading default verify paths: " + opensslErrors());
  }

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return util::Error("tls: " + opensslErrors());
  const BIO_METHOD* method = socketMethodWithoutSignal();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return util::Error("tls: " + opensslErrors());
  BIO_set_fd(bio, tcp->fd(), BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns it from here
  if (!options.serverName.empty()) {
    bool ok;
    if (util::isIpAddress(options.serverName)) {
      // No SNI for addresses; the certificate must list the address itself.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options.serverName.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl.get(), options.serverName.c_str()) == 1 &&
           SSL_set1_host(ssl.get(), options.serverName.c_str()) == 1;
    }
    if (!ok) return util::Error("tls: server name " + options.serverName + ": " + opensslErrors());
  }

  auto stream = std::make_unique<TlsStream>(std::move(tcp), std::move(ctx), std::move(ssl));
  if (auto err = stream->handshake(deadline); err) return err;
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace nats::transport
