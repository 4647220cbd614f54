#pragma once
// The control socket: a UNIX stream socket taking one command per line and answering each
// with one line, "ok ..." or "error ...". Tests and scripts trigger faults through it.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace tools::gatesim {

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  // Creates the socket at `path` (mode 0600; an existing socket file there is replaced,
  // any other file is an error).
  static rt::Result<std::unique_ptr<ControlServer>> Start(const std::string& path, Handler handler);
  ~ControlServer();

 private:
  ControlServer() = default;
  void AcceptLoop();
  void GetServe(int fd);

  std::string path_;
  int fd_ = -1;
  Handler handler_;
  rt::Context ctx_ = rt::Context::background();
  std::function<void()> cancel_;
  std::mutex mu_;
  std::list<std::jthread> clients_;
  std::list<int> client_fds_;
  std::jthread acceptor_;
};

// Sends one command and returns the reply line (without its newline).
rt::Result<std::string> ControlRequest(const std::string& path, const std::string& line,
                                        rt::Duration timeout = std::chrono::seconds(10));

}  // namespace tools::gatesim
