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

constexpr size_t HeaderLimit = 1 << 20;
constexpr size_t BodyPiece = 16 * 1024;
constexpr int MaxInterim = 5;
constexpr size_t ReadBuffer = 64 * 1024;

rt::Error BeastError(const BeastStream& s, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_aborted) {
    if (s.GetError()) return s.GetError();
  }
  if (ec == http::error::end_of_stream) return rt::ErrEOF;
  return rt::Error(ec.message());
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (auto& [k, v] : h)
    if (rt::equal_fold(k, name)) return v;
  return {};
}

// Errors carry the operation the way callers of an HTTP client know them:
// Get "http://host/path": cause
rt::Error UrlError(std::string_view method, std::string_view url, const rt::Error& cause) {
  std::string op = method.empty() ? "Get" : rt::to_lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return rt::wrap(cause, "{} {}", op, rt::quote(url));
}

// Credentials and cookies follow a redirect only to the same host or one of its subdomains.
bool KeepSensitiveHeaders(const Url& from, const Url& to) {
  auto src = rt::to_lower(from.Host), dst = rt::to_lower(to.Host);
  if (src == dst) return true;
  return dst.size() > src.size() && dst.ends_with("." + src);
}

class Response final : public ClientResponse {
 public:
  Response(const rt::Context& ctx, rt::StreamPtr conn) : conn_(std::move(conn)), bs_(*conn_), guard_(ctx, *conn_) {
    // Beast reads no more than the buffer's free capacity at a time; a roomy buffer keeps
    // body reads to a few system calls.
    buf_.reserve(ReadBuffer);
  }
  ~Response() override { conn_->close(); }

  rt::Result<> SendRequest(const std::string& method, const Url& u, const ClientRequest& req, const rt::Context& ctx) {
    http::request<http::buffer_body> m;
    m.version(11);
    m.method_string(method);
    m.target(u.RequestTarget());
    m.set(http::field::host, u.Authority());
    for (auto& [k, v] : req.Headers) m.insert(k, v);
    m.set(http::field::connection, "close");
    if (req.HasBody) {
      if (!req.More)
        m.content_length(req.Body.size());
      else if (req.Length)
        m.content_length(*req.Length);
      else
        m.chunked(true);
    }
    http::request_serializer<http::buffer_body> sr{m};
    boost::system::error_code ec;
    http::write_header(bs_, sr, ec);
    if (ec) return rt::fail(BeastError(bs_, ec));
    auto piece = [&](const void* data, size_t n) -> rt::Result<> {
      m.body().data = const_cast<void*>(data);
      m.body().size = n;
      m.body().more = true;
      http::write(bs_, sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return rt::fail(BeastError(bs_, ec));
      return {};
    };
    if (req.HasBody) {
      if (!req.Body.empty())
        if (auto r = piece(req.Body.data(), req.Body.size()); !r) return r;
      if (req.More) {
        auto buf = std::make_unique_for_overwrite<uint8_t[]>(BodyPiece);
        for (;;) {
          if (ctx.done()) return rt::fail(ctx.err());
          auto n = req.More(rt::Bytes(buf.get(), BodyPiece));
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
    if (ec) return rt::fail(BeastError(bs_, ec));
    return {};
  }

  rt::Result<> ReadHead(bool head_request) {
    for (int interim = 0;; interim++) {
      if (interim > MaxInterim) return rt::fail(rt::Error("net/http: too many 1xx informational responses"));
      p_.emplace();
      p_->body_limit(NoBodyLimit);
      p_->header_limit(HeaderLimit);
      if (head_request) p_->skip(true);
      boost::system::error_code ec;
      http::read_header(bs_, buf_, *p_, ec);
      if (ec) return rt::fail(BeastError(bs_, ec));
      int st = static_cast<int>(p_->get().result_int());
      if (st >= 100 && st < 200 && st != 101) continue;
      break;
    }
    auto& msg = p_->get();
    Status = static_cast<int>(msg.result_int());
    Reason = std::string(msg.reason());
    for (auto& f : msg) Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    HasBody = !p_->is_done();
    if (HasBody && p_->content_length()) ContentLength = *p_->content_length();
    return {};
  }

  rt::Result<size_t> Read(rt::Bytes out) override {
    if (out.empty()) return size_t{0};
    while (!p_->is_done()) {
      p_->get().body().data = out.data();
      p_->get().body().size = out.size();
      boost::system::error_code ec;
      http::read(bs_, buf_, *p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return rt::fail(BeastError(bs_, ec));
      size_t n = out.size() - p_->get().body().size;
      if (n > 0) return n;
    }
    return size_t{0};
  }

  void Close() override { conn_->close(); }

 private:
  rt::StreamPtr conn_;
  BeastStream bs_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> p_;
  CloseOnCancel guard_;
};

}  // namespace

rt::Result<std::unique_ptr<ClientResponse>> HTTPClient::Send(const rt::Context& ctx, ClientRequest req) {
  const std::string first_method = req.Method;
  std::string method = req.Method;
  std::string url = req.Url;
  auto parsed = ParseUrl(url);
  if (!parsed) return rt::fail(UrlError(first_method, url, parsed.error()));
  Url u = std::move(*parsed);
  for (int redirects = 0;; redirects++) {
    auto err = [&](const rt::Error& cause) { return rt::fail(UrlError(first_method, url, cause)); };
    if (rt::to_lower(u.Scheme) != "http") return err(rt::errorf("unsupported protocol scheme {}", rt::quote(u.Scheme)));
    if (u.Host.empty()) return err(rt::Error("http: no Host in request URL"));
    uint16_t port = 80;
    if (!u.Port.empty()) {
      auto p = rt::lookup_port(u.Port);
      if (!p) return err(p.error());
      port = *p;
    }
    auto conn = dial_(ctx, u.Host, port);
    if (!conn) return err(conn.error());
    auto resp = std::make_unique<Response>(ctx, std::move(*conn));
    if (auto r = resp->SendRequest(method, u, req, ctx); !r) return err(ctx.done() ? ctx.err() : r.error());
    if (auto r = resp->ReadHead(method == "HEAD"); !r) return err(ctx.done() ? ctx.err() : r.error());

    int st = resp->Status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) return std::unique_ptr<ClientResponse>(std::move(resp));
    std::string location = HeaderValue(resp->Headers, "Location");
    if (location.empty()) return std::unique_ptr<ClientResponse>(std::move(resp));
    if (st == 307 || st == 308) {
      // The body has to go again; one we streamed through cannot.
      if (req.More) return std::unique_ptr<ClientResponse>(std::move(resp));
    } else {
      if (method != "GET" && method != "HEAD") method = "GET";
      req.HasBody = false;
      req.Body.clear();
      req.More = nullptr;
      req.Length.reset();
    }
    auto next = ResolveUrl(u, location);
    if (!next) return err(rt::wrap(next.error(), "failed to parse Location header {}", rt::quote(location)));
    next->Fragment.clear();
    next->HasFragment = false;
    resp->Close();
    if (!KeepSensitiveHeaders(u, *next)) {
      std::erase_if(req.Headers, [](const auto& h) {
        return rt::equal_fold(h.first, "Authorization") || rt::equal_fold(h.first, "Www-Authenticate") ||
               rt::equal_fold(h.first, "Cookie") || rt::equal_fold(h.first, "Cookie2");
      });
    }
    u = std::move(*next);
    url = u.Text();
    if (redirects + 1 > MaxRedirects) return err(rt::errorf("stopped after {} redirects", MaxRedirects));
  }
}

std::shared_ptr<HTTPClient> ClientFor(DialFunc dial) { return std::make_shared<HTTPClient>(std::move(dial)); }

}  // namespace userspace
