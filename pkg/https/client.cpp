#include "pkg/https/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "pkg/https/url.hpp"
#include "pkg/rt/text.hpp"

namespace https {

namespace {

constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


std::string HeaderName(std::string_view line) { return rt::to_lower(rt::trim(line.substr(0, line.find(':')))); }

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

struct TransferState {
  size_t Limit;
  Response Resp;
  bool HeadersDone = false;
  std::vector<std::string> SetCookies;
};

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<TransferState*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one came first): start over.
    t->Resp.Headers.clear();
    t->SetCookies.clear();
    t->HeadersDone = false;
    return size * n;
  }
  if (line.empty()) {
    t->HeadersDone = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->Resp.Headers.emplace_back(rt::trim(line.substr(0, colon)), rt::trim(line.substr(colon + 1)));
    if (rt::equal_fold(t->Resp.Headers.back().first, "Set-Cookie")) t->SetCookies.push_back(t->Resp.Headers.back().second);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<TransferState*>(ud);
  size_t len = size * n;
  size_t room = t->Limit - t->Resp.Body.size();
  if (len > room) {
    // Past the limit the rest is not wanted; stopping the transfer is how to say so.
    t->Resp.Body.append(data, room);
    t->Resp.Truncated = true;
    return 0;
  }
  t->Resp.Body.append(data, len);
  return len;
}

long CurlTlsVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls10: return CURL_SSLVERSION_TLSv1_0;
    case TlsVersion::Tls11: return CURL_SSLVERSION_TLSv1_1;
    case TlsVersion::Tls12: return CURL_SSLVERSION_TLSv1_2;
    case TlsVersion::Tls13: return CURL_SSLVERSION_TLSv1_3;
    case TlsVersion::Default: break;
  }
  return CURL_SSLVERSION_DEFAULT;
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

// What every request of one client shares: DNS answers, TLS sessions and the TLS settings
// that only OpenSSL itself can take.
struct Client::Shared {
  CURLSH* Share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> Locks;
  std::optional<int> SecurityLevel;
  std::vector<X509*> Anchors;
  bool SystemRoots = true;
  // Idle multi handles. Each keeps its connections and its parsed certificate store, so a
  // client's next request neither reconnects nor reloads the system's store.
  std::mutex IdleMu;
  std::vector<CURLM*> Idle;
  static constexpr size_t MaxIdle = 4;

  ~Shared() {
    for (CURLM* m : Idle) curl_multi_cleanup(m);
    if (Share) curl_share_cleanup(Share);
    for (X509* x : Anchors) X509_free(x);
  }
  CURLM* Acquire() {
    {
      std::lock_guard lk(IdleMu);
      if (!Idle.empty()) {
        CURLM* m = Idle.back();
        Idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Release(CURLM* m) {
    {
      std::lock_guard lk(IdleMu);
      if (Idle.size() < MaxIdle) {
        Idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Shared*>(ud)->Locks[static_cast<size_t>(d)].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* ud) { static_cast<Shared*>(ud)->Locks[static_cast<size_t>(d)].unlock(); }
  // Runs once curl has set up a connection's TLS context, before the handshake.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* ud) {
    auto* sh = static_cast<Shared*>(ud);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (sh->SecurityLevel) SSL_CTX_set_security_level(ctx, *sh->SecurityLevel);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!sh->SystemRoots) {
      store = X509_STORE_new();
      if (!store) return CURLE_OUT_OF_MEMORY;
      SSL_CTX_set_cert_store(ctx, store);
    }
    for (X509* x : sh->Anchors)
      if (store) X509_STORE_add_cert(store, x);
    return CURLE_OK;
  }
};

struct Client::Hop {
  std::string Method;
  std::string URL;
  std::vector<std::string> Headers;
  std::optional<std::string> Body;
  std::string Cookie;
};

Client::Client(Options opts) : opts_(std::move(opts)), sh_(std::make_unique<Shared>()) {}

Client::~Client() = default;

rt::Result<std::shared_ptr<Client>> Client::New(Options opts) {
  GlobalInit();
  if (opts.MaxRedirects < 0) return rt::fail(rt::errorf("https: negative redirect limit {}", opts.MaxRedirects));
  if (opts.Timeout <= rt::Duration::zero()) opts.Timeout = DefaultTimeout;
  if (opts.BodyLimit == 0) opts.BodyLimit = Options{}.BodyLimit;
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  Shared& sh = *c->sh_;
  sh.SecurityLevel = c->opts_.SecurityLevel;
  sh.SystemRoots = c->opts_.SystemRoots;
  if (!sh.SecurityLevel && (c->opts_.MinTls == TlsVersion::Tls10 || c->opts_.MinTls == TlsVersion::Tls11))
    sh.SecurityLevel = 0;
  if (!c->opts_.ExtraRootCAs.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(c->opts_.ExtraRootCAs.data(), static_cast<int>(c->opts_.ExtraRootCAs.size())), BIO_free);
    while (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) sh.Anchors.push_back(x);
    ERR_clear_error();
    if (sh.Anchors.empty()) return rt::fail(rt::Error("https: extra trust anchors: no PEM certificate found"));
  }
  sh.Share = curl_share_init();
  if (!sh.Share) return rt::fail(rt::Error("https: cannot create a curl share"));
  curl_share_setopt(sh.Share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(sh.Share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(sh.Share, CURLSHOPT_USERDATA, &sh);
  curl_share_setopt(sh.Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh.Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return c;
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
    if (r->Status == 303 ? hop.Method != "HEAD" : (r->Status != 307 && r->Status != 308 && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body.reset();
      std::erase_if(hop.Headers, [](const std::string& h) {
        auto n = HeaderName(h);
        return n == "content-type" || n == "content-length";
      });
    }
    // The caller's own cookies were meant for the host they named.
    auto from = ParseUrl(hop.URL), to = ParseUrl(*next);
    if (!from || !to || from->Host != to->Host) hop.Cookie.clear();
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

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return rt::fail(rt::Error("https: cannot create a transfer"));
  CURL* c = h.get();
  TransferState t{opts_.BodyLimit, {}, false, {}};
  t.Resp.URL = hop.URL;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, hop.URL.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, sh_->Share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The gateways speak HTTP/1.1, and headers such as Connection only mean something there.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!opts_.ProxyFromEnv) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  curl_easy_setopt(c, CURLOPT_SSLVERSION, CurlTlsVersion(opts_.MinTls));
  if (!opts_.Ciphers.empty()) curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, opts_.Ciphers.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts_.Insecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts_.Insecure ? 0L : 2L);
  if (sh_->SecurityLevel || !sh_->Anchors.empty() || !sh_->SystemRoots) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Shared::OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, sh_.get());
  }

  // The caller's cookies win over the jar's of the same name: a logout names the session it
  // ends, which need not be the one the jar learnt last (a failed re-login leaves another).
  std::string cookie = hop.Cookie;
  std::vector<std::string> given;
  for (auto& part : rt::split_any(hop.Cookie, ";")) {
    auto pair = rt::trim(part);
    given.push_back(rt::trim(pair.substr(0, pair.find('='))));
  }
  for (auto& jc : jar_.For(hop.URL)) {
    if (std::find(given.begin(), given.end(), jc.Name) != given.end()) continue;
    cookie += (cookie.empty() ? "" : "; ") + jc.Name + "=" + jc.Value;
  }
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());

  // Exactly the caller's headers: curl's own Accept, Expect and form Content-Type go.
  curl_slist* hl = nullptr;
  for (const char* name : {"accept", "expect", "content-type"}) {
    bool own = std::any_of(hop.Headers.begin(), hop.Headers.end(), [&](const std::string& l) { return HeaderName(l) == name; });
    if (!own) hl = curl_slist_append(hl, (std::string(name) + ":").c_str());
  }
  for (auto& line : hop.Headers) hl = curl_slist_append(hl, line.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hguard(hl, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);

  if (hop.Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.Body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.Body->data());
  } else if (hop.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  if (hop.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (hop.Method != "POST" && (hop.Method != "GET" || hop.Body)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
  }

  // A multi handle rather than curl_easy_perform, so that the context's end can wake the
  // wait at once instead of at curl's next progress tick.
  auto release = [this](CURLM* mh) { sh_->Release(mh); };
  std::unique_ptr<CURLM, decltype(release)> m(sh_->Acquire(), release);
  if (!m) return rt::fail(rt::Error("https: cannot create a transfer"));
  if (curl_multi_add_handle(m.get(), c) != CURLM_OK) return rt::fail(rt::Error("https: cannot start a transfer"));
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  {
    CURLM* mp = m.get();
    auto wake = ctx.on_cancel([mp] { curl_multi_wakeup(mp); });
    // Ends with the transfer, which curl's own timeout bounds, or with the context.
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(mp, &running); mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(mp, &queued))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      if (ctx.done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(mp, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m.get(), c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.Resp.Status);
  if (t.HeadersDone)
    for (auto& v : t.SetCookies) jar_.SetFromHeader(hop.URL, v);

  rt::Error err;
  if (canceled) {
    err = ctx.err();
  } else if (rc == CURLE_WRITE_ERROR && t.Resp.Truncated) {
    rc = CURLE_OK;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    err = timed_out(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (rc != CURLE_OK) {
    err = rt::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  if (err) {
    if (!t.HeadersDone || t.Resp.Status == 0) return rt::fail(err);
    t.Resp.BodyErr = err;
  }
  return std::move(t.Resp);
}

}  // namespace https
