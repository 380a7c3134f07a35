#pragma once
// In-memory stand-ins for the transport: each dial gives a stream whose other
// end a scripted server drives, answering the client's lines as they are
// written. Lets the link logic run at full speed without sockets.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nats/options.h"
#include "nats/transport/dial.h"

namespace natsfake {

using namespace std::chrono_literals;

// Both directions of one connection.
class Pipe {
 public:
  // Server side.
  void send(std::string_view bytes);
  void hangUp();  // the client reads end of stream
  std::string written();
  bool waitForWritten(const std::string& needle, std::size_t occurrences = 1,
                      std::chrono::milliseconds timeout = 5s);
  bool clientClosed();

  // Client side (the stream).
  util::Result<std::size_t> read(std::span<char> buf);
  util::Error write(std::string_view data);
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  void close();

  // Called with the new bytes after each client write, outside the lock.
  std::function<void(Pipe&, const std::string& line)> onLine;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string toClient_;
  std::string fromClient_;
  std::string partialLine_;
  bool hungUp_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class FakeStream : public nats::transport::TcpStream {
 public:
  FakeStream(std::shared_ptr<Pipe> pipe, std::string peerAddress)
      : pipe_(std::move(pipe)), peerAddress_(std::move(peerAddress)) {}
  ~FakeStream() override { pipe_->close(); }
  util::Result<std::size_t> read(std::span<char> buf) override { return pipe_->read(buf); }
  util::Error write(std::string_view data) override { return pipe_->write(data); }
  void setReadDeadline(std::optional<nats::transport::Clock::time_point> d) override { pipe_->setReadDeadline(d); }
  void close() override { pipe_->close(); }
  int fd() const override { return -1; }
  std::string peerAddress() const override { return peerAddress_; }

 private:
  std::shared_ptr<Pipe> pipe_;
  std::string peerAddress_;
};

// How a scripted server behaves on one connection.
struct Script {
  bool refuseTcp = false;        // the dial fails
  bool hangTcp = false;          // the dial fails at its time-out, or when cancelled
  std::string greeting = R"(INFO {"server_id":"S","client_id":7,"headers":true,"max_payload":1048576})";
  std::string connectReply = "PONG";  // answer to the CONNECT's PING; empty: none
  bool answerPings = true;       // later PINGs
  bool hangUpAfterHandshake = false;  // end the stream right after the reply
  std::string peerAddress;       // what the stream says it is connected to
};

// Records every dial and gives each a scripted server.
class Dialer {
 public:
  // Decides the script of the n-th dial (0-based) to host:port.
  std::function<Script(const std::string& hostPort, int n)> script = [](const std::string&, int) { return Script{}; };
  // Blocks each dial until release() when set (steps the reconnect procedure).
  bool gated = false;

  nats::Hooks hooks();
  void release(int dials = 1);

  std::vector<std::string> dials();  // host:port of each dial, in order
  std::vector<std::chrono::steady_clock::time_point> dialTimes();  // parallel to dials()
  std::shared_ptr<Pipe> pipe(std::size_t n);  // nullptr for refused dials or not yet made
  bool waitForDials(std::size_t count, std::chrono::milliseconds timeout = 5s);
  std::vector<std::string> events();  // "D host:port" and "P <ms>" in order
  std::vector<std::string> reports();
  // "TLS <serverName> <1 when TLS 1.2 was required>" and "WS <host> <path> <secure>",
  // for each layer the client put over a fake stream (which passes bytes through).
  std::vector<std::string> layers();
  bool waitForReports(std::size_t count, std::chrono::milliseconds timeout = 5s);

 private:
  util::Result<std::unique_ptr<nats::transport::TcpStream>> dial(const std::string& host, int port,
                                                                  std::chrono::milliseconds timeout,
                                                                  const std::shared_ptr<nats::transport::Canceller>& cancel);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> dials_;
  std::vector<std::chrono::steady_clock::time_point> dialTimes_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<std::string> events_;
  std::vector<std::string> reports_;
  std::vector<std::string> layers_;
  int released_ = 0;
};

}  // namespace natsfake
