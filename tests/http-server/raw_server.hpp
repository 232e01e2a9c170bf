#pragma once

// A loopback server that answers in raw bytes, for what a well-behaved
// server never does: hang up after a request's body on a connection it kept,
// trickle an answer, read an upload slowly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

namespace test_support {

class RawServer {
 public:
  // What the server does with one request once it has read it whole (its
  // head, and a body of its Content-Length): `nth` is its place on its
  // connection, 0 for the first. It writes what it likes on `fd` and says
  // whether the connection stays open for the next request.
  using Handler = std::function<bool(RawServer& server, int fd, const std::string& head, int nth)>;

  // `receive_buffer`, when not 0, is the accepted sockets' receive buffer,
  // so that an upload waits for the server's reads.
  explicit RawServer(Handler handler, int receive_buffer = 0) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }  // 0: could not listen
  bool stopping() const { return stopping_; }

  // The heads of every request read so far, in the order they came.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  // Reads `n` body bytes, `chunk` of them and then a pause of `gap`, again
  // and again.
  static bool read_slowly(int fd, std::size_t n, std::size_t chunk, std::chrono::milliseconds gap) {
    std::vector<char> buffer(1 << 16);
    while (n > 0) {
      for (std::size_t left = std::min(n, chunk); left > 0;) {
        ssize_t got = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
        if (got <= 0) return false;
        left -= static_cast<std::size_t>(got);
        n -= static_cast<std::size_t>(got);
      }
      std::this_thread::sleep_for(gap);
    }
    return true;
  }
  static bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
  // The value of Content-Length in a request's head; 0 when it has none.
  static std::size_t content_length(const std::string& head) {
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if (std::size_t at = head.find(name); at != std::string::npos)
        return std::stoul(head.substr(at + std::char_traits<char>::length(name)));
    return 0;
  }
  // The body bytes of `head` still to be read from the socket (the server
  // took those that came with the head).
  static std::size_t body_left(const std::string& head) { return content_length(head) - std::exchange(early_body_, 0); }
  static bool take_body(int fd, const std::string& head) {
    return read_slowly(fd, body_left(head), 1 << 16, std::chrono::milliseconds(0));
  }

 private:
  void accept_all() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (int nth = 0; !stopping_; ++nth) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return finish(fd);
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      // What came after the head belongs to the body; handlers read the
      // rest themselves (or through take_body).
      early_body_ = std::min(pending.size(), content_length(head));
      pending.erase(0, early_body_);
      if (!handler_(*this, fd, head, nth)) return finish(fd);
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
  // Per connection thread: the body bytes that came with the head.
  static inline thread_local std::size_t early_body_ = 0;
};

}  // namespace test_support
