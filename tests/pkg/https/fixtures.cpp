/*
 * Builds the real peers that the HTTPS client tests talk to. Pki::Make runs the openssl tool in a
 * scratch directory to make a CA and a leaf certificate signed by it. Site::Start and
 * OldTlsServer::Start launch a python3 server or openssl s_server as child processes, then learn
 * their ports by polling a file with WaitForLine. ProxyRecorder runs its own listener thread
 * instead of a child process. A Pki must be made before either Start call, since both pass its
 * leaf certificate and key paths to the server.
 */
#include "tests/pkg/https/fixtures.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"

namespace httpstest {

namespace {

// Paths of the scripted site (any method):
//   /echo               200, the request as "key=value" lines: method, path, cookie,
//                       content-type, content-length, accept, body
//   /set?c=X&c=Y        200, one Set-Cookie header per c
//   /go?code=N&to=U[&c=X]  status N, Location U, optional Set-Cookie X
//   /loop               302 to itself
//   /big?n=N            N bytes of 'x'
//   /slow?ms=N          200 after N ms
//   /slowbody           a 100-byte Content-Length, 10 bytes, then silence
constexpr const char* SiteScript = R"PY(
import ssl, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from urllib.parse import urlsplit, parse_qs

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def handle_any(self):
        u = urlsplit(self.path); q = parse_qs(u.query, keep_blank_values=True)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        p = u.path
        if p == "/echo":
            out = "method=%s\npath=%s\ncookie=%s\ncontent-type=%s\ncontent-length=%s\naccept=%s\nbody=%s\n" % (
                self.command, self.path, self.headers.get("Cookie", "-"), self.headers.get("Content-Type", "-"),
                self.headers.get("Content-Length", "-"), self.headers.get("Accept", "-"), body.decode())
            self.send(200, out.encode())
        elif p == "/set":
            self.send(200, b"ok", [("Set-Cookie", c) for c in q.get("c", [])])
        elif p == "/go":
            hs = [("Location", q["to"][0])] + [("Set-Cookie", c) for c in q.get("c", [])]
            self.send(int(q["code"][0]), b"moved", hs)
        elif p == "/loop":
            self.send(302, b"", [("Location", "/loop")])
        elif p == "/big":
            self.send(200, b"x" * int(q["n"][0]))
        elif p == "/slow":
            time.sleep(int(q["ms"][0]) / 1000.0)
            self.send(200, b"late")
        elif p == "/slowbody":
            self.send_response(200); self.send_header("Content-Length", "100"); self.end_headers()
            self.wfile.write(b"0123456789"); self.wfile.flush(); time.sleep(10)
        else:
            self.send(404, b"no such page")
    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any

cert, key, portfile = sys.argv[1:4]
plain = ThreadingHTTPServer(("127.0.0.1", 0), H)
secure = ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
for s in (plain, secure): s.daemon_threads = True
threading.Thread(target=plain.serve_forever, daemon=True).start()
with open(portfile + ".tmp", "w") as f: f.write("ports %d %d\n" % (secure.server_address[1], plain.server_address[1]))
import os; os.rename(portfile + ".tmp", portfile)
secure.serve_forever()
)PY";

// Prefixes "openssl" to args and runs it; a failed run becomes its error, and an empty Error means
// success, so callers test the result as a bool.
rt::Error Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = rt::run(argv);
  return r ? rt::Error() : r.error();
}

}  // namespace

// Every file is named prefix plus a fixed suffix, so several certificate sets can share one
// scratch directory.
rt::Result<Pki> Pki::Make(const Scratch& dir, const std::string& prefix) {
  auto f = [&](const std::string& n) { return dir.File(prefix + n); };
  std::ofstream(f("leaf.ext")) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
  // Order matters: first the CA key and self-signed certificate, then the leaf key and request,
  // then the CA signs that request; both certificates are valid for two days.
  for (auto& args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2",
            "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"},
           {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", f("leaf.key"), "-out", f("leaf.csr"), "-subj",
            "/CN=localhost"},
           {"x509", "-req", "-in", f("leaf.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-out",
            f("leaf.pem"), "-days", "2", "-extfile", f("leaf.ext")},
       }) {
    // The first failing step stops the rest, since each later step reads files that the earlier
    // ones wrote.
    if (auto err = Openssl(args)) return rt::fail(err);
  }
  // The CA comes back as PEM text for the client's trust store, and the leaf as file paths, which
  // the server processes below are given.
  return Pki{ReadFile(f("ca.pem")), f("leaf.pem"), f("leaf.key")};
}

// Rereads the whole file about every 20 ms until the deadline, and the first line containing
// marker wins; on timeout the error quotes the marker and includes what the file holds at that
// moment.
rt::Result<std::string> WaitForLine(const std::string& path, const std::string& marker, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& line : rt::split_any(ReadFile(path), "\n"))
      if (line.find(marker) != std::string::npos) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rt::fail(rt::errorf("no {} in {}: {}", rt::quote(marker), path, ReadFile(path)));
}

rt::Result<std::unique_ptr<Site>> Site::Start(const Scratch& dir, const Pki& pki) {
  // The script is written out on every start and run with the leaf certificate, the key and the
  // port file path as arguments; its output goes to site.log.
  std::ofstream(dir.File("site.py")) << SiteScript;
  auto s = std::make_unique<Site>();
  auto p = netlab::Process::Start({"python3", dir.File("site.py"), pki.LeafCert, pki.LeafKey, dir.File("ports")},
                                       dir.File("site.log"));
  if (!p) return rt::fail(p.error());
  s->proc_ = std::move(*p);
  // The script writes the ports to a .tmp file and renames it into place, so once the port file
  // exists it holds the whole line; the wait covers the time until both servers are bound.
  auto line = WaitForLine(dir.File("ports"), "ports ", std::chrono::seconds(20));
  if (!line) return rt::fail(rt::wrap(line.error(), "site: {}", ReadFile(dir.File("site.log"))));
  // The line reads "ports <https> <http>"; anything that does not yield two numbers is an error
  // that shows the line.
  if (std::sscanf(line->c_str(), "ports %d %d", &s->https_, &s->http_) != 2) return rt::fail(rt::Error("site: " + *line));
  return s;
}

rt::Result<std::unique_ptr<OldTlsServer>> OldTlsServer::Start(const Scratch& dir, const Pki& pki, const std::string& cipher) {
  auto s = std::make_unique<OldTlsServer>();
  std::string log = dir.File("s_server.log");
  // TLS 1.0 only, with the one chosen cipher; @SECLEVEL=0 lets OpenSSL accept the old protocol and
  // weak suites, and port 0 makes the kernel pick a free port.
  auto p = netlab::Process::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.LeafCert, "-key",
                                        pki.LeafKey, "-tls1", "-cipher", cipher + ":@SECLEVEL=0", "-www"},
                                       log);
  if (!p) return rt::fail(p.error());
  s->proc_ = std::move(*p);
  // s_server logs an ACCEPT line with its bound address; the port is the text after the last
  // colon, with blanks trimmed.
  auto line = WaitForLine(log, "ACCEPT ", std::chrono::seconds(20));
  if (!line) return rt::fail(line.error());
  s->port_ = rt::trim(line->substr(line->rfind(':') + 1));
  return s;
}

ProxyRecorder::ProxyRecorder(std::string answer) : answer_(std::move(answer)) {
  // Port 0 lets the kernel choose the port, which Address then reports.
  ln_ = std::move(*rt::TcpListener::listen("127.0.0.1:0"));
  th_ = std::jthread([this] {
    // One connection at a time is all these tests make; each is bounded by its deadline.
    for (;;) {
      auto c = ln_->accept();
      // accept fails once the destructor closes the listener, and that failure is how this thread
      // ends.
      if (!c) return;
      auto& s = **c;
      s.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      std::string head;
      uint8_t buf[1024];
      // Reads until the blank line that ends the headers, a read error or 64 KiB of input; any
      // body is left unread.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = s.read(rt::Bytes(buf, sizeof buf));
        if (!n) break;
        head.append(reinterpret_cast<char*>(buf), *n);
      }
      {
        std::lock_guard lk(mu_);
        // Keeps only the text before the first CRLF, the request line, or the whole read if no
        // CRLF arrived; mu_ guards seen_ against Seen on the test thread.
        seen_.push_back(head.substr(0, head.find("\r\n")));
      }
      (void)s.write(answer_);
      s.close();
    }
  });
}

ProxyRecorder::~ProxyRecorder() {
  // Closing the listener first unblocks accept, so the thread can return before the join.
  ln_->close();
  th_.join();
}

// Returns a copy taken under the lock, so the caller can read it while the thread keeps appending.
std::vector<std::string> ProxyRecorder::Seen() {
  std::lock_guard lk(mu_);
  return seen_;
}

}  // namespace httpstest
