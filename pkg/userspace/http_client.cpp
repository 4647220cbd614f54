#include "pkg/userspace/http_client.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/userspace/beast_stream.hpp"
#include "pkg/userspace/conn.hpp"
#include "pkg/userspace/url.hpp"

namespace userspace {

namespace {

namespace http = boost::beast::http;
namespace beast = boost::beast;

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kBodyPiece = 16 * 1024;
constexpr int kMaxInterim = 5;
constexpr size_t kReadBuffer = 64 * 1024;

rt::Error beast_error(const BeastStream& s, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_aborted) {
    if (s.error()) return s.error();
  }
  if (ec == http::error::end_of_stream) return rt::ErrEOF;
  return rt::Error(ec.message());
}

std::string header_value(const Headers& h, std::string_view name) {
  for (auto& [k, v] : h)
    if (rt::equal_fold(k, name)) return v;
  return {};
}

// Errors carry the operation the way callers of an HTTP client know them:
// Get "http://host/path": cause
rt::Error url_error(std::string_view method, std::string_view url, const rt::Error& cause) {
  std::string op = method.empty() ? "Get" : rt::to_lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return rt::wrap(cause, "{} {}", op, rt::quote(url));
}

// Credentials and cookies follow a redirect only to the same host or one of its subdomains.
bool keep_sensitive_headers(const Url& from, const Url& to) {
  auto src = rt::to_lower(from.host), dst = rt::to_lower(to.host);
  if (src == dst) return true;
  return dst.size() > src.size() && dst.ends_with("." + src);
}

class Response final : public ClientResponse {
 public:
  Response(const rt::Context& ctx, rt::StreamPtr conn) : conn_(std::move(conn)), bs_(*conn_), guard_(ctx, *conn_) {
    // Beast reads no more than the buffer's free capacity at a time; a roomy buffer keeps
    // body reads to a few system calls.
    buf_.reserve(kReadBuffer);
  }
  ~Response() override { conn_->close(); }

  rt::Result<> send_request(const std::string& method, const Url& u, const ClientRequest& req, const rt::Context& ctx) {
    http::request<http::buffer_body> m;
    m.version(11);
    m.method_string(method);
    m.target(u.request_target());
    m.set(http::field::host, u.authority());
    for (auto& [k, v] : req.headers) m.insert(k, v);
    m.set(http::field::connection, "close");
    if (req.has_body) {
      if (!req.more)
        m.content_length(req.body.size());
      else if (req.length)
        m.content_length(*req.length);
      else
        m.chunked(true);
    }
    http::request_serializer<http::buffer_body> sr{m};
    boost::system::error_code ec;
    http::write_header(bs_, sr, ec);
    if (ec) return rt::fail(beast_error(bs_, ec));
    auto piece = [&](const void* data, size_t n) -> rt::Result<> {
      m.body().data = const_cast<void*>(data);
      m.body().size = n;
      m.body().more = true;
      http::write(bs_, sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return rt::fail(beast_error(bs_, ec));
      return {};
    };
    if (req.has_body) {
      if (!req.body.empty())
        if (auto r = piece(req.body.data(), req.body.size()); !r) return r;
      if (req.more) {
        auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyPiece);
        for (;;) {
          if (ctx.done()) return rt::fail(ctx.err());
          auto n = req.more(rt::Bytes(buf.get(), kBodyPiece));
          if (!n) return rt::fail(n.error());
          if (*n == 0) break;
          if (auto r = piece(buf.get(), *n); !r) return r;
        }
      }
    }
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    http::write(bs_, sr, ec);
    if (ec) return rt::fail(beast_error(bs_, ec));
    return {};
  }

  rt::Result<> read_head(bool head_request) {
    for (int interim = 0;; interim++) {
      if (interim > kMaxInterim) return rt::fail(rt::Error("net/http: too many 1xx informational responses"));
      p_.emplace();
      p_->body_limit(kNoBodyLimit);
      p_->header_limit(kHeaderLimit);
      if (head_request) p_->skip(true);
      boost::system::error_code ec;
      http::read_header(bs_, buf_, *p_, ec);
      if (ec) return rt::fail(beast_error(bs_, ec));
      int st = static_cast<int>(p_->get().result_int());
      if (st >= 100 && st < 200 && st != 101) continue;
      break;
    }
    auto& msg = p_->get();
    status = static_cast<int>(msg.result_int());
    reason = std::string(msg.reason());
    for (auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    has_body = !p_->is_done();
    if (has_body && p_->content_length()) content_length = *p_->content_length();
    return {};
  }

  rt::Result<size_t> read(rt::Bytes out) override {
    if (out.empty()) return size_t{0};
    while (!p_->is_done()) {
      p_->get().body().data = out.data();
      p_->get().body().size = out.size();
      boost::system::error_code ec;
      http::read(bs_, buf_, *p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return rt::fail(beast_error(bs_, ec));
      size_t n = out.size() - p_->get().body().size;
      if (n > 0) return n;
    }
    return size_t{0};
  }

  void close() override { conn_->close(); }

 private:
  rt::StreamPtr conn_;
  BeastStream bs_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> p_;
  CloseOnCancel guard_;
};

}  // namespace

rt::Result<std::unique_ptr<ClientResponse>> HTTPClient::send(const rt::Context& ctx, ClientRequest req) {
  const std::string first_method = req.method;
  std::string method = req.method;
  std::string url = req.url;
  auto parsed = parseUrl(url);
  if (!parsed) return rt::fail(url_error(first_method, url, parsed.error()));
  Url u = std::move(*parsed);
  for (int redirects = 0;; redirects++) {
    auto err = [&](const rt::Error& cause) { return rt::fail(url_error(first_method, url, cause)); };
    if (rt::to_lower(u.scheme) != "http") return err(rt::errorf("unsupported protocol scheme {}", rt::quote(u.scheme)));
    if (u.host.empty()) return err(rt::Error("http: no Host in request URL"));
    uint16_t port = 80;
    if (!u.port.empty()) {
      auto p = rt::lookup_port(u.port);
      if (!p) return err(p.error());
      port = *p;
    }
    auto conn = dial_(ctx, u.host, port);
    if (!conn) return err(conn.error());
    auto resp = std::make_unique<Response>(ctx, std::move(*conn));
    if (auto r = resp->send_request(method, u, req, ctx); !r) return err(ctx.done() ? ctx.err() : r.error());
    if (auto r = resp->read_head(method == "HEAD"); !r) return err(ctx.done() ? ctx.err() : r.error());

    int st = resp->status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) return std::unique_ptr<ClientResponse>(std::move(resp));
    std::string location = header_value(resp->headers, "Location");
    if (location.empty()) return std::unique_ptr<ClientResponse>(std::move(resp));
    if (st == 307 || st == 308) {
      // The body has to go again; one we streamed through cannot.
      if (req.more) return std::unique_ptr<ClientResponse>(std::move(resp));
    } else {
      if (method != "GET" && method != "HEAD") method = "GET";
      req.has_body = false;
      req.body.clear();
      req.more = nullptr;
      req.length.reset();
    }
    auto next = resolveUrl(u, location);
    if (!next) return err(rt::wrap(next.error(), "failed to parse Location header {}", rt::quote(location)));
    next->fragment.clear();
    next->has_fragment = false;
    resp->close();
    if (!keep_sensitive_headers(u, *next)) {
      std::erase_if(req.headers, [](const auto& h) {
        return rt::equal_fold(h.first, "Authorization") || rt::equal_fold(h.first, "Www-Authenticate") ||
               rt::equal_fold(h.first, "Cookie") || rt::equal_fold(h.first, "Cookie2");
      });
    }
    u = std::move(*next);
    url = u.text();
    if (redirects + 1 > kMaxRedirects) return err(rt::errorf("stopped after {} redirects", kMaxRedirects));
  }
}

std::shared_ptr<HTTPClient> clientFor(dialFunc dial) { return std::make_shared<HTTPClient>(std::move(dial)); }

}  // namespace userspace
