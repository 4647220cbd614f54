#include "pkg/https/client.hpp"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "pkg/https/url.hpp"
#include "pkg/https/web.hpp"
#include "pkg/rt/text.hpp"

namespace https {

namespace {

constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);

std::string HeaderName(std::string_view line) { return rt::to_lower(rt::trim(line.substr(0, line.find(':')))); }

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string_view EffectivePort(const Url& u) {
  if (!u.Port.empty()) return u.Port;
  return u.Scheme == "http" ? "80" : "443";
}

// Where a request body (a login form, a password) may follow a 307 or 308 to.
bool SameOrigin(const Url& a, const Url& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && EffectivePort(a) == EffectivePort(b);
}

}  // namespace

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : Headers)
    if (rt::equal_fold(k, name)) out.push_back(v);
  return out;
}

std::string Response::Get(std::string_view name) const {
  for (auto& [k, v] : Headers)
    if (rt::equal_fold(k, name)) return v;
  return {};
}

// Parsed once: the client's own trust anchors, handed to every session of the web library.
struct Client::Anchors {
  std::vector<X509*> Certs;
  ~Anchors() {
    for (X509* x : Certs) X509_free(x);
  }
};

// A session of the web library; the session is closed before the library may go.
struct Client::Live {
  WebLibrary Lib;
  void* Sess = nullptr;
  ~Live() {
    if (Sess) Lib.Calls->CloseSession(Sess);
  }
};

struct Client::Hop {
  std::string Method;
  std::string URL;
  std::vector<std::string> Headers;
  std::optional<std::string> Body;
  std::string Cookie;
};

Client::Client(Options opts) : opts_(std::move(opts)), anchors_(std::make_unique<Anchors>()) {}

Client::~Client() = default;

rt::Result<std::shared_ptr<Client>> Client::New(Options opts) {
  if (opts.MaxRedirects < 0) return rt::fail(rt::errorf("https: negative redirect limit {}", opts.MaxRedirects));
  if (opts.Timeout <= rt::Duration::zero()) opts.Timeout = DefaultTimeout;
  if (opts.BodyLimit == 0) opts.BodyLimit = Options{}.BodyLimit;
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  if (!c->opts_.ExtraRootCAs.empty()) {
    auto& certs = c->anchors_->Certs;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(c->opts_.ExtraRootCAs.data(), static_cast<int>(c->opts_.ExtraRootCAs.size())), BIO_free);
    while (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) certs.push_back(x);
    ERR_clear_error();
    if (certs.empty()) return rt::fail(rt::Error("https: extra trust anchors: no PEM certificate found"));
  }
  return c;
}

void Client::CloseIdleConnections() {
  std::shared_ptr<Live> gone;
  {
    std::lock_guard lk(live_mu_);
    gone = std::move(live_);
  }
  if (!gone || gone.use_count() > 1) return;
  gone.reset();
  // What the login left free in the allocator (connections, TLS state, the parsed trust
  // store) would otherwise stay resident for the whole session.
  malloc_trim(0);
}

rt::Result<std::shared_ptr<Client::Live>> Client::Session() {
  std::lock_guard lk(live_mu_);
  if (live_) return live_;
  auto lib = OpenWeb();
  if (!lib) return rt::fail(lib.error());
  auto live = std::make_shared<Live>();
  live->Lib = std::move(*lib);
  WebSettings settings{opts_, anchors_->Certs};
  if (!settings.Opts.SecurityLevel && (opts_.MinTls == TlsVersion::Tls10 || opts_.MinTls == TlsVersion::Tls11))
    settings.Opts.SecurityLevel = 0;
  live->Sess = live->Lib.Calls->OpenSession(settings);
  if (!live->Sess) return rt::fail(rt::Error("https: cannot set up the web library"));
  live_ = live;
  return live;
}

rt::Result<Response> Client::Do(const rt::Context& ctx, const Request& req) {
  if (ctx.done()) return rt::fail(ctx.err());
  rt::TimePoint deadline = rt::Clock::now() + opts_.Timeout;
  bool ctx_bound = false;
  if (auto dl = ctx.deadline(); dl && *dl < deadline) {
    deadline = *dl;
    ctx_bound = true;
  }
  Hop hop{req.Method, req.URL, req.Headers, req.Body, req.Cookie};
  for (int hops = 0;; hops++) {
    auto r = Transfer(ctx, hop, deadline, ctx_bound);
    if (!r || opts_.Redirect == Redirects::None || !IsRedirect(r->Status)) return r;
    std::string location = r->Get("Location");
    if (location.empty()) return r;
    if (hops >= opts_.MaxRedirects) return rt::fail(rt::errorf("https: stopped after {} redirects", opts_.MaxRedirects));
    auto next = ResolveUrl(hop.URL, location);
    if (!next) return rt::fail(rt::wrap(next.error(), "https: redirect"));
    auto from = ParseUrl(hop.URL), to = ParseUrl(*next);
    if (!to) return rt::fail(rt::wrap(to.error(), "https: redirect"));
    // A gateway reached over TLS must not hand the rest of the exchange to plain text.
    if ((!from || from->Scheme == "https") && to->Scheme != "https")
      return rt::fail(rt::errorf("https: refused redirect from https to {}", rt::quote(*next)));
    if (r->Status == 303 ? hop.Method != "HEAD" : (r->Status != 307 && r->Status != 308 && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body.reset();
      std::erase_if(hop.Headers, [](const std::string& h) {
        auto n = HeaderName(h);
        return n == "content-type" || n == "content-length";
      });
    }
    // 307 and 308 re-send the body as it is, and it may hold the password: only to where it
    // was first sent.
    if (hop.Body && (!from || !SameOrigin(*from, *to)))
      return rt::fail(rt::errorf("https: refused to re-send the request body to another origin {}", rt::quote(*next)));
    // The caller's own cookies were meant for the host they named.
    if (!from || from->Host != to->Host) hop.Cookie.clear();
    hop.URL = std::move(*next);
  }
}

rt::Result<Response> Client::Transfer(const rt::Context& ctx, const Hop& hop, rt::TimePoint deadline, bool ctx_bound) {
  auto timed_out = [&](std::string text) -> rt::Error {
    if (ctx_bound) return ctx.done() ? ctx.err() : rt::ErrDeadlineExceeded;
    return rt::Error(text + " (" + rt::ErrTimeout.message() + ")", rt::ErrTimeout);
  };
  auto left = deadline - rt::Clock::now();
  if (left <= rt::Duration::zero()) return rt::fail(timed_out("no time left for " + hop.URL));

  auto live = Session();
  if (!live) return rt::fail(live.error());
  const WebCalls& calls = *(*live)->Lib.Calls;

  // The caller's cookies win over the jar's of the same name: a logout names the session it
  // ends, which need not be the one the jar learnt last (a failed re-login leaves another).
  WebHop web{hop.Method, hop.URL, hop.Headers, hop.Body, hop.Cookie,
             std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()))};
  std::vector<std::string> given;
  for (auto& part : rt::split_any(hop.Cookie, ";")) {
    auto pair = rt::trim(part);
    given.push_back(rt::trim(pair.substr(0, pair.find('='))));
  }
  for (auto& jc : jar_.For(hop.URL)) {
    if (std::find(given.begin(), given.end(), jc.Name) != given.end()) continue;
    web.Cookie += (web.Cookie.empty() ? "" : "; ") + jc.Name + "=" + jc.Value;
  }

  {
    std::lock_guard lk(pin_mu_);
    if (!pin_.empty()) web.Pins = {pin_};
  }

  void* t = calls.Start((*live)->Sess, web);
  if (!t) return rt::fail(rt::Error("https: cannot start a transfer"));
  bool canceled = false;
  {
    auto wake = ctx.on_cancel([&calls, t] { calls.Wake(t); });
    // Ends with the transfer, which the library's own timeout bounds, or with the context.
    while (!calls.Step(t)) {
      if (ctx.done()) {
        canceled = true;
        break;
      }
    }
  }
  WebReply reply;
  calls.Finish(t, reply);
  if (reply.HeadersDone)
    for (auto& v : reply.SetCookies) jar_.SetFromHeader(hop.URL, v);

  Response resp;
  resp.Status = reply.Status;
  resp.URL = hop.URL;
  resp.Headers = std::move(reply.Headers);
  resp.Body = std::move(reply.Body);
  resp.Truncated = reply.Truncated;
  rt::Error err;
  if (canceled)
    err = ctx.err();
  else if (reply.End == WebReply::Ending::TimedOut)
    err = timed_out(reply.Error);
  else if (reply.End == WebReply::Ending::Failed)
    err = rt::Error(reply.Error);
  if (err) {
    if (!reply.HeadersDone || resp.Status == 0) return rt::fail(err);
    resp.BodyErr = err;
  }
  return resp;
}

void Client::PinAddress(std::string entry) {
  std::lock_guard lk(pin_mu_);
  pin_ = std::move(entry);
}

}  // namespace https
