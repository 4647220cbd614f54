/*
 * Test peers for the proxy are built from these pieces, and each one listens on its own ephemeral
 * loopback port. Origin writes its embedded Python script into a TempDir, starts it through Child,
 * and learns the port from the script's first stdout line. ScriptedServer and EchoServer run
 * in-process on background threads. Proxy wraps StartProxyServer with KernelDial or a test's own
 * DialFunc. Tests then talk to it through curl (Curl) or through raw byte helpers (ConnectTo,
 * Send, ReadHead, ReadN, ReadAll). Construct the origin, check that its port is nonzero, then
 * build the proxy.
 */
#pragma once
// Real peers for the proxy tests: a Python HTTP origin, echo and scripted TCP servers on
// loopback, child daemons owned by PID, and a proxy server dialing the kernel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rt/net.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/userspace/http_client.hpp"
#include "pkg/userspace/proxy.hpp"
#include "tests/support/files.hpp"
#include "tests/support/logs.hpp"

// Declared so that posix_spawnp can hand the test's own environment to each child.
extern char** environ;

namespace proxytest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::TempDir;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Opening at the end lets tellg report the size. A missing file returns an empty string, which
// looks the same as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::string s(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// Output is fully determined by the seed. The buffer has 8 spare bytes, so the last 8-byte memcpy
// stays in bounds when n is not a multiple of 8. For example, n=3 writes bytes 0..7 of an 11-byte
// buffer, which is then resized to 3.
inline std::string RandomBytes(size_t n, uint32_t seed = 7) {
  std::mt19937_64 g(seed);
  std::string s(n + 8, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  s.resize(n);
  return s;
}

// The origin's generated bodies: byte i is i % 251.
inline bool IsPattern(const std::string& s) {
  // Byte 250 is 250 and byte 251 wraps back to 0. An empty string counts as a match.
  for (size_t i = 0; i < s.size(); i++)
    if (static_cast<uint8_t>(s[i]) != i % 251) return false;
  return true;
}

// A child process we started; ended by its PID.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // stdout goes to a pipe readable with ReadLine(); stderr to `errfile` (or /dev/null).
  bool Start(const std::vector<std::string>& argv, const std::string& errfile = "/dev/null") {
    int p[2];
    // Both pipe ends are close-on-exec. The dup2 action gives the child a stdout copy without that
    // flag, so only fd 1 reaches the new program.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH for args[0] and returns an error number rather than setting
    // errno.
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      // pid_ is reset so that Stop and Alive do not act on whatever the failed spawn left in it.
      pid_ = -1;
      return false;
    }
    out_ = p[0];
    return true;
  }

  // Reads one byte at a time, so nothing past the newline is consumed and the next call starts on
  // the next line. On timeout or end of file, the partial line is returned without any marker. The
  // 100ms poll keeps the deadline check frequent.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd pf{out_, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Signal 0 only probes for the process, so an exited child that has not yet been reaped still
  // counts as alive.
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  pid_t Pid() const { return pid_; }

  // Sends SIGTERM and checks for exit every 50ms, 100 times (about 5s). After that it sends
  // SIGKILL and waits until the child is reaped. Both fields end at -1, so calling Stop again, as
  // the destructor does, is a no-op.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 100; i++) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A port nobody listens on right now.
inline uint16_t FreePort() {
  // The listener is released when ln goes out of scope, so the port is only free at that moment
  // and may be taken again later. Returns 0 if listening fails. The port is parsed from the text
  // after the last colon of the address.
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  if (!ln) return 0;
  auto a = (*ln)->address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

inline bool WaitPort(uint16_t port, std::chrono::milliseconds timeout = 10s) {
  // Retries a dial with a 1s timeout every 50ms until one connects or the overall timeout passes.
  return testsupport::Eventually([&] { return rt::dial_tcp(rt::Context::background(), "127.0.0.1", port, 1s).has_value(); },
                                 timeout, 50ms);
}

// One thread per connection running `handler`; closing ends every connection.
class ScriptedServer {
 public:
  // If listening fails, ln_ stays null and no thread starts; the destructor then returns at once.
  explicit ScriptedServer(std::function<void(rt::FdStream&)> handler) : handler_(std::move(handler)) {
    auto ln = rt::TcpListener::listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        // accept fails once the destructor closes the listener, which ends this thread.
        if (!c) return;
        // The lock keeps conns_ and threads_ consistent with Accepted and with the destructor's
        // pass over conns_.
        std::lock_guard lk(mu_);
        // The raw pointer stays valid after the unique_ptr moves into conns_, because the stream
        // object itself never moves.
        auto* raw = c->get();
        conns_.push_back(std::move(*c));
        threads_.emplace_back([this, raw] {
          handler_(*raw);
          // Closing after the handler returns gives the client end of stream.
          raw->close();
        });
      }
    });
  }
  // Order matters. The listener is closed and the accept thread joined first, so no connection or
  // thread can be added. Every connection is then closed to unblock handlers still reading, and
  // only then are the handler threads joined.
  ~ScriptedServer() {
    if (!ln_) return;
    ln_->close();
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->close();
    }
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const {
    auto a = ln_->address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  // Counts every connection accepted so far, including ones already finished.
  size_t Accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  std::function<void(rt::FdStream&)> handler_;
  std::unique_ptr<rt::TcpListener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<rt::FdStream>> conns_;
  std::vector<std::thread> threads_;
};

// Echoes every byte back; one epoll thread serves thousands of connections.
class EchoServer {
 public:
  EchoServer() {
    auto ln = rt::TcpListener::listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
    Add(ln_->fd());
    Add(wake_[0]);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    // Writing the wake byte and joining before closing fds_ and ep_ ensures the loop thread, the
    // only other user of fds_, has stopped.
    if (!ln_) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(ep_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  uint16_t Port() const {
    auto a = ln_->address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

 private:
  void Add(int fd) {
    epoll_event ev{};
    // Level-triggered, so a fd with unread data or pending connections is reported again on the
    // next wait.
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Loop() {
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // A failed wait (for example EINTR) returns -1, and the loop simply waits again; the 1000ms
      // timeout also just loops.
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 1000);
      for (int i = 0; i < n; i++) {
        int fd = evs[static_cast<size_t>(i)].data.fd;
        // Returns at once on the wake byte, even when other events in the same batch are
        // unhandled.
        if (fd == wake_[0]) return;
        if (fd == ln_->fd()) {
          // Accepts one connection per readiness report; level triggering reports any still
          // pending on the next wait.
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            Add(c);
            fds_.push_back(c);
          }
          continue;
        }
        ssize_t r = ::read(fd, buf.data(), buf.size());
        // Zero or negative means end of stream or an error. The fd is removed from epoll, closed
        // and dropped from fds_, so the destructor does not close it again.
        if (r <= 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
          continue;
        }
        // Blocking write: test payloads are small, the peer reads them back promptly.
        size_t done = 0;
        while (done < static_cast<size_t>(r)) {
          ssize_t w = ::send(fd, buf.data() + done, static_cast<size_t>(r) - done, MSG_NOSIGNAL);
          // On a send failure the rest of this chunk is dropped; the connection is cleaned up when
          // a later read fails.
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
      }
    }
  }
  std::unique_ptr<rt::TcpListener> ln_;
  int ep_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<int> fds_;
  std::thread thread_;
};

// A Python HTTP/1.1 origin with a few test endpoints (see origin.py below).
class Origin {
 public:
  // The script serves /file/ from the files directory passed as its argument, and its stderr goes
  // to origin.err. If the spawn fails or no line arrives within 15s, port_ stays 0, which tests
  // check before going on.
  Origin() {
    WriteFile(dir_.File("origin.py"), Script());
    std::filesystem::create_directory(dir_.File("files"));
    if (!child_.Start({"/usr/bin/python3", dir_.File("origin.py"), dir_.File("files")}, dir_.File("origin.err"))) return;
    auto line = child_.ReadLine(15s);
    if (!line.empty()) port_ = static_cast<uint16_t>(std::stoi(line));
  }
  uint16_t Port() const { return port_; }
  std::string GetUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The script opens only the basename of the request path, so name should be a plain file name.
  std::string AddFile(const std::string& name, const std::string& data) {
    WriteFile(dir_.File("files/" + name), data);
    return GetUrl("/file/" + name);
  }
  const TempDir& Dir() const { return dir_; }

  // /count?P returns how many requests path P has had. /gen and /chunked bodies follow IsPattern,
  // with chunks of at most 70001 bytes. /close ends its body by closing the connection. /stall
  // sends 10 of 1000 announced bytes and then waits 60s. /r307 redirects with the relative
  // Location "echo", and /r303 with the absolute path "/echo".
  static std::string Script() {
    return R"PY(
import hashlib, os, sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

root = sys.argv[1]
counts = {}
lock = threading.Lock()
BLOCK = bytes(i % 251 for i in range(251 * 4096))

def pattern(n):
    while n > 0:
        piece = BLOCK[:min(n, len(BLOCK))]
        yield piece
        n -= len(piece)

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass

    def read_body(self):
        if 'chunked' in self.headers.get('Transfer-Encoding', '').lower():
            data = b''
            while True:
                n = int(self.rfile.readline().strip().split(b';')[0], 16)
                if n == 0:
                    while self.rfile.readline().strip():
                        pass
                    return data
                data += self.rfile.read(n)
                self.rfile.readline()
        n = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(n) if n else b''

    def reply(self, code, data=b'', headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(data)

    def handle_any(self):
        path = self.path
        with lock:
            counts[path] = counts.get(path, 0) + 1
        body = self.read_body()
        if path.startswith('/file/'):
            with open(os.path.join(root, os.path.basename(path)), 'rb') as f:
                data = f.read()
            self.reply(200, data, [('Content-Type', 'application/octet-stream')])
        elif path == '/headers':
            text = self.requestline + '\n' + ''.join('%s: %s\n' % kv for kv in self.headers.items())
            self.reply(200, text.encode())
        elif path.startswith('/redirect/'):
            n = int(path.rsplit('/', 1)[1])
            if n > 0:
                self.reply(302, b'', [('Location', '/redirect/%d' % (n - 1))])
            else:
                self.reply(200, b'done')
        elif path == '/loop':
            self.reply(302, b'', [('Location', '/loop')])
        elif path.startswith('/count?'):
            with lock:
                self.reply(200, str(counts.get(path[len('/count?'):], 0)).encode())
        elif path == '/r303':
            self.reply(303, b'', [('Location', '/echo')])
        elif path == '/r307':
            self.reply(307, b'', [('Location', 'echo')])
        elif path == '/echo':
            self.reply(200, ('%s %d %s' % (self.command, len(body), hashlib.sha256(body).hexdigest())).encode())
        elif path.startswith('/gen/'):
            n = int(path.rsplit('/', 1)[1])
            self.send_response(200)
            self.send_header('Content-Length', str(n))
            self.end_headers()
            for piece in pattern(n):
                self.wfile.write(piece)
        elif path.startswith('/chunked/'):
            n = int(path.rsplit('/', 1)[1])
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for piece in pattern(n):
                for i in range(0, len(piece), 70001):
                    part = piece[i:i + 70001]
                    self.wfile.write(b'%x\r\n' % len(part) + part + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
        elif path.startswith('/close/'):
            n = int(path.rsplit('/', 1)[1])
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            for piece in pattern(n):
                self.wfile.write(piece)
            self.close_connection = True
        elif path == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'x' * 10)
            self.wfile.flush()
            threading.Event().wait(60)
        else:
            self.reply(404, b'not found')

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any

class S(ThreadingHTTPServer):
    daemon_threads = True

srv = S(('127.0.0.1', 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";
  }

 private:
  TempDir dir_;
  Child child_;
  uint16_t port_ = 0;
};

inline userspace::DialFunc KernelDial() {
  // Adapts rt::dial_tcp to DialFunc, passing any error through and wrapping the stream as a
  // StreamPtr.
  return [](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
    auto c = rt::dial_tcp(ctx, host, port);
    if (!c) return rt::fail(c.error());
    return rt::StreamPtr(std::move(*c));
  };
}

// A proxy server on 127.0.0.1 whose connections go out through the kernel.
struct Proxy {
  // The proxy's log goes to Log, so tests can wait for specific lines. The port is parsed from the
  // server's own address after it starts.
  explicit Proxy(userspace::DialFunc dial = KernelDial()) {
    auto ln = rt::TcpListener::listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    Server = userspace::StartProxyServer(std::move(*ln), dial, rt::Context::background(),
                                         Log.Sink());
    auto a = Server->Address();
    Port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  ~Proxy() {
    // Tests that already called Server->Close() get a second Close here.
    if (Server) Server->Close();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port); }
  // Declared before Server, so Log exists when its sink is handed to StartProxyServer and outlives
  // the server on destruction.
  testsupport::LogRecorder Log;
  std::unique_ptr<userspace::ProxyServer> Server;
  uint16_t Port = 0;
};

inline std::unique_ptr<rt::FdStream> ConnectTo(uint16_t port) {
  // On failure, the EXPECT records the dial error and the caller gets nullptr.
  auto c = rt::dial_tcp(rt::Context::background(), "127.0.0.1", port, 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  (*c)->set_deadline(rt::Clock::now() + 20s);  // a wedged proxy fails the test instead of hanging it
  return std::move(*c);
}

// True only if write reported success.
inline bool Send(rt::Stream& s, std::string_view data) { return s.write(data).has_value(); }

inline std::string ReadN(rt::Stream& s, size_t n) {
  std::string out(n, '\0');
  // On error the error text is returned in angle brackets, so comparisons with expected data fail
  // and show the reason.
  auto r = rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) return "<" + r.error().message() + ">";
  return out;
}

// Everything until end of stream (or the stream's deadline).
inline std::string ReadAll(rt::Stream& s, std::string* err = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = s.read(rt::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n) {
      // Any read failure ends the loop, including plain end of stream. Tests compare err with "i/o
      // timeout" to tell a deadline apart from the peer closing.
      if (err) *err = n.error().message();
      return out;
    }
    out.append(buf, *n);
  }
}

// Reads up to and including "\r\n\r\n".
inline std::string ReadHead(rt::Stream& s) {
  std::string out;
  char c;
  // Reads byte by byte so body bytes after the blank line stay in the stream. The 65536-byte cap
  // and any read error both return what was read so far. An immediate end of stream gives an empty
  // string, which the scripted handlers treat as the client having left.
  while (out.size() < 65536 && !out.ends_with("\r\n\r\n")) {
    auto n = s.read(rt::Bytes(reinterpret_cast<uint8_t*>(&c), 1));
    if (!n) break;
    out += c;
  }
  return out;
}

inline rt::RunResult Curl(std::vector<std::string> args) {
  // -sS hides progress but keeps error messages, and --max-time bounds every run at 60s.
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
  auto r = rt::run_output(args);
  // If curl cannot be run at all, the result has status -1 and the error text as output.
  if (!r) return rt::RunResult{-1, r.error().message()};
  return *r;
}

}  // namespace proxytest
