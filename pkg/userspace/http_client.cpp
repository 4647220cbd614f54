/*
 * An HTTP/1.1 client on the engine's loop that sends one request over a dialed AsyncStream,
 * follows redirects and hands back a Response whose body the caller pulls with Read. Send keys
 * each connection by lower-cased host and port. With an OriginSlot, a connection whose response
 * was read to its end goes back to the slot, and the next Send to the same key takes it again.
 * Response owns its connection and closes it on destruction or cancellation unless Finished has
 * already given it to the slot.
 */
#include "pkg/userspace/http_client.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/url/url.hpp"
#include "pkg/userspace/beast_stream.hpp"

namespace userspace {

using url::ParseUrl;
using url::ResolveUrl;
using url::Url;

namespace {

namespace http = boost::beast::http;
namespace beast = boost::beast;

// A cap of 1 MiB on a response's header bytes, set afresh on each parser.
constexpr size_t HeaderLimit = 1 << 20;
// A streamed request body is pulled from req.More in pieces of this size.
constexpr size_t BodyPiece = 16 * 1024;
// ReadHead reads at most six heads, so up to five 1xx answers are skipped; a sixth 1xx fails.
constexpr int MaxInterim = 5;
constexpr size_t ReadBuffer = 64 * 1024;

// A connection aborted after the stream recorded its own error (such as a cancellation closing it)
// reports that error; a clean end of stream becomes ErrEOF, which ReadHead's callers test for.
rt::Error BeastError(const HttpStream& s, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::connection_aborted && s.GetError()) return s.GetError();
  if (ec == http::error::end_of_stream) return rt::ErrEOF;
  return rt::Error(ec.message());
}

// The first header whose name matches without regard to case; an absent header and an empty one
// both give "".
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
  // From "h.test" to "H.test" or "api.h.test" the headers stay, but not to "xh.test", because the
  // extra part must end in a dot.
  auto src = rt::to_lower(from.Host), dst = rt::to_lower(to.Host);
  if (src == dst) return true;
  return dst.size() > src.size() && dst.ends_with("." + src);
}

class Response final : public ClientResponse {
 public:
  Response(Loop& loop, const rt::Context& ctx, std::shared_ptr<AsyncStream> conn)
      : conn_(std::move(conn)), io_(*conn_) {
    // The close is posted to the loop and reaches the connection through a weak pointer, so a
    // connection already destroyed is left alone.
    reg_ = ctx.on_cancel([&loop, weak = std::weak_ptr<AsyncStream>(conn_)] {
      loop.Post([weak] {
        if (auto c = weak.lock()) c->Close();
      });
    });
  }
  // The registration is dropped first so that a cancellation cannot race the close; conn_ is null
  // here once Finished has moved it to the slot.
  ~Response() override {
    reg_.reset();
    if (conn_) conn_->Close();
  }

  // Where the connection goes once the response has been read to its end. Set before
  // the request is sent; without it the origin is asked to close after the response.
  void KeepIn(OriginSlot* slot, std::string key) {
    slot_ = slot;
    key_ = std::move(key);
  }

  Awaitable<rt::Result<>> SendRequest(const std::string& method, const Url& u, const ClientRequest& req,
                                      const rt::Context& ctx) {
    // Decided by whether KeepIn ran, which is why KeepIn must come before this call.
    const bool keep = slot_ != nullptr;
    http::request<http::buffer_body> m;
    m.version(11);
    m.method_string(method);
    m.target(u.RequestTarget());
    m.set(http::field::host, u.Authority());
    for (auto& [k, v] : req.Headers) m.insert(k, v);
    if (!keep) m.set(http::field::connection, "close");
    // A body held wholly in Body sends its size as Content-Length, a streamed one with a known
    // Length sends that Length, and any other is sent chunked.
    if (req.HasBody) {
      if (!req.More)
        m.content_length(req.Body.size());
      else if (req.Length)
        m.content_length(*req.Length);
      else
        m.chunked(true);
    }
    http::request_serializer<http::buffer_body> sr{m};
    if (auto ec = co_await io_.WriteHeader(sr)) co_return rt::fail(BeastError(io_, ec));
    auto piece = [&](const void* data, size_t n) -> Awaitable<rt::Result<>> {
      m.body().data = const_cast<void*>(data);
      m.body().size = n;
      m.body().more = true;
      auto ec = co_await io_.Write(sr);
      // need_buffer means the serializer consumed this piece and waits for the next one, so it is
      // not an error.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return rt::fail(BeastError(io_, ec));
      co_return rt::Result<>{};
    };
    if (req.HasBody) {
      if (!req.Body.empty())
        if (auto r = co_await piece(req.Body.data(), req.Body.size()); !r) co_return r;
      if (req.More) {
        auto buf = std::make_unique_for_overwrite<uint8_t[]>(BodyPiece);
        for (;;) {
          // Cancellation is checked before each pull, so a slow body source stops at the next
          // piece.
          if (ctx.done()) co_return rt::fail(ctx.err());
          auto n = co_await req.More(rt::Bytes(buf.get(), BodyPiece));
          if (!n) co_return rt::fail(n.error());
          // A zero-length read from More ends the body.
          if (*n == 0) break;
          if (auto r = co_await piece(buf.get(), *n); !r) co_return r;
        }
      }
    }
    // An empty body with more=false finishes the message, which for a chunked body writes the
    // final chunk.
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    if (auto ec = co_await io_.Write(sr)) co_return rt::fail(BeastError(io_, ec));
    co_return rt::Result<>{};
  }

  // Send retries on a reused connection only when this holds: no head was parsed, or the parser
  // saw no byte.
  bool GotNothing() const { return !p_ || !p_->got_some(); }

  // Fails with ErrEOF when the origin closed before sending a byte of its answer.
  Awaitable<rt::Result<>> ReadHead(bool head_request) {
    for (int interim = 0;; interim++) {
      if (interim > MaxInterim) co_return rt::fail(rt::Error("net/http: too many 1xx informational responses"));
      // A parser serves one message, so each interim answer gets a fresh one.
      p_.emplace();
      p_->body_limit(NoBodyLimit);
      p_->header_limit(HeaderLimit);
      // After HEAD the parser expects no body even when Content-Length is present.
      if (head_request) p_->skip(true);
      if (auto ec = co_await io_.ReadHeader(buf_, *p_)) co_return rt::fail(BeastError(io_, ec));
      int st = static_cast<int>(p_->get().result_int());
      // 101 counts as final, so a protocol switch is handed back like any other answer.
      if (st >= 100 && st < 200 && st != 101) continue;
      break;
    }
    auto& msg = p_->get();
    Status = static_cast<int>(msg.result_int());
    Reason = std::string(msg.reason());
    for (auto& f : msg) Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The parser is not done after the head only when a body follows.
    HasBody = !p_->is_done();
    if (HasBody && p_->content_length()) ContentLength = *p_->content_length();
    // Without a body the message is already complete, so the connection can go back to the slot at
    // once.
    if (!HasBody) Finished();
    co_return rt::Result<>{};
  }

  Awaitable<rt::Result<size_t>> Read(rt::Bytes out) override {
    // Returns 0 at the end of the body, for an empty buffer, and before any head was read.
    if (out.empty() || !p_ || p_->is_done()) co_return size_t{0};
    // Beast reads no more than the buffer's free capacity at a time; a roomy buffer keeps
    // body reads to a few system calls.
    if (buf_.capacity() < ReadBuffer) buf_.reserve(ReadBuffer);
    while (!p_->is_done()) {
      p_->get().body().data = out.data();
      p_->get().body().size = out.size();
      // The body is written straight into the caller's buffer. With 100 bytes offered and 60 left
      // unused, n is 40.
      auto ec = co_await io_.Read(buf_, *p_);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return rt::fail(BeastError(io_, ec));
      size_t n = out.size() - p_->get().body().size;
      if (p_->is_done()) Finished();
      // A read that yielded only framing, such as a chunk header, gives n of 0, and the loop reads
      // again.
      if (n > 0) co_return n;
    }
    co_return size_t{0};
  }

 private:
  // The message is complete: the connection can serve the next request when both sides
  // want that and nothing beyond the message arrived.
  void Finished() {
    // When either side asked to close, or bytes beyond this message are already buffered, the
    // connection is not reused, since those bytes would be taken for the next response.
    if (!slot_ || !conn_ || !p_->keep_alive() || buf_.size() > 0) return;
    // Once pooled, the connection no longer belongs to this request, so its cancellation must not
    // close it.
    reg_.reset();
    // Moving conn_ out leaves it null, so the destructor does not close the pooled connection.
    slot_->Put(std::move(key_), std::move(conn_));
    slot_ = nullptr;
  }

  std::shared_ptr<AsyncStream> conn_;
  HttpStream io_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> p_;
  rt::CancelRegistration reg_;
  OriginSlot* slot_ = nullptr;
  std::string key_;
};

}  // namespace

// The slot holds one connection; the one it held before is closed.
void OriginSlot::Put(std::string key, std::shared_ptr<AsyncStream> conn) {
  Drop();
  key_ = std::move(key);
  conn_ = std::move(conn);
}

// A different key closes and drops what was held. Either way the slot is empty afterwards, and on
// a match the caller owns the connection.
std::shared_ptr<AsyncStream> OriginSlot::Take(const std::string& key) {
  if (!conn_) return nullptr;
  if (key != key_) {
    Drop();
    return nullptr;
  }
  key_.clear();
  return std::move(conn_);
}

void OriginSlot::Drop() {
  if (conn_) conn_->Close();
  conn_.reset();
  key_.clear();
}

Awaitable<rt::Result<std::unique_ptr<ClientResponse>>> HTTPClient::Send(const rt::Context& ctx, ClientRequest req,
                                                                        OriginSlot* slot) {
  // Errors name the method the caller asked for, even after a 303 turns it into GET.
  const std::string first_method = req.Method;
  std::string method = req.Method;
  std::string url = req.Url;
  auto parsed = ParseUrl(url);
  if (!parsed) co_return rt::fail(UrlError(first_method, url, parsed.error()));
  Url u = std::move(*parsed);
  for (int redirects = 0;; redirects++) {
    auto err = [&](const rt::Error& cause) -> rt::Result<std::unique_ptr<ClientResponse>> {
      return rt::fail(UrlError(first_method, url, cause));
    };
    // Checked on every hop, so a redirect to another scheme fails here.
    if (rt::to_lower(u.Scheme) != "http") co_return err(rt::errorf("unsupported protocol scheme {}", rt::quote(u.Scheme)));
    if (u.Host.empty()) co_return err(rt::Error("http: no Host in request URL"));
    uint16_t port = 80;
    if (!u.Port.empty()) {
      auto p = rt::lookup_port(u.Port);
      if (!p) co_return err(p.error());
      port = *p;
    }
    // For example, host "H.test" with no port gives "h.test:80".
    const std::string key = rt::join_host_port(rt::to_lower(u.Host), port);
    std::unique_ptr<Response> resp;
    // A kept connection may have been closed by the origin meanwhile; when it fails before
    // any answer arrived, the request goes once more on a new one (when its body can be sent again).
    for (std::shared_ptr<AsyncStream> kept = slot ? slot->Take(key) : nullptr;; kept.reset()) {
      const bool reused = kept != nullptr;
      if (!reused) {
        auto conn = co_await dial_(ctx, u.Host, port);
        if (!conn) co_return err(conn.error());
        kept = std::shared_ptr<AsyncStream>(std::move(*conn));
      }
      // The reassignment destroys the failed previous Response, which closes its connection.
      resp = std::make_unique<Response>(loop_, ctx, std::move(kept));
      if (slot) resp->KeepIn(slot, key);
      auto done = co_await resp->SendRequest(method, u, req, ctx);
      if (done) done = co_await resp->ReadHead(method == "HEAD");
      if (done) break;
      // The request is sent again only when it went out on a reused connection, the context is
      // live, the body came wholly from Body and no answer arrived.
      if (reused && !ctx.done() && !req.More && resp->GotNothing()) continue;
      // A cancellation closes the connection, so the I/O error it causes is reported as the
      // context's error.
      co_return err(ctx.done() ? ctx.err() : done.error());
    }

    int st = resp->Status;
    // Non-redirect responses go back with the body unread.
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) co_return std::unique_ptr<ClientResponse>(std::move(resp));
    std::string location = HeaderValue(resp->Headers, "Location");
    if (location.empty()) co_return std::unique_ptr<ClientResponse>(std::move(resp));
    // 307 and 308 keep the method and the body.
    if (st == 307 || st == 308) {
      // The body has to go again; one we streamed through cannot.
      if (req.More) co_return std::unique_ptr<ClientResponse>(std::move(resp));
    } else {
      // 301, 302 and 303 turn any method but GET and HEAD into GET and drop the body and its
      // length.
      if (method != "GET" && method != "HEAD") method = "GET";
      req.HasBody = false;
      req.Body.clear();
      req.More = nullptr;
      req.Length.reset();
    }
    // A relative Location is resolved against the current URL.
    auto next = ResolveUrl(u, location);
    if (!next) co_return err(rt::wrap(next.error(), "failed to parse Location header {}", rt::quote(location)));
    next->Fragment.clear();
    next->HasFragment = false;
    // Destroying the redirect response closes its connection if a body was left unread; a
    // body-less one is already in the slot, ready for the next request to the same key.
    resp.reset();
    if (!KeepSensitiveHeaders(u, *next)) {
      std::erase_if(req.Headers, [](const auto& h) {
        return rt::equal_fold(h.first, "Authorization") || rt::equal_fold(h.first, "Www-Authenticate") ||
               rt::equal_fold(h.first, "Cookie") || rt::equal_fold(h.first, "Cookie2");
      });
    }
    u = std::move(*next);
    url = u.Text();
    // The check runs once url already names the next target, so the error reports the URL that
    // would have been requested. With MaxRedirects at N, N redirects are followed and the next one
    // fails.
    if (redirects + 1 > MaxRedirects) co_return err(rt::errorf("stopped after {} redirects", MaxRedirects));
  }
}

}  // namespace userspace
