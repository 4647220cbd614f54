/*
 * Sends one HTTP request per call through libcurl's easy interface, with every transfer of a
 * client attached to one curl share so that cookies, DNS answers and TLS sessions carry over
 * between its requests. Do builds a fresh handle from the client's options and gathers the header
 * block and body into a per-request Transfer through callbacks. The progress callback watches the
 * context during the transfer. Afterwards Do maps curl's result code either to an error or to a
 * response whose BodyErr records a failure that came after the headers.
 */
#include "h3c/svpn/control/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "pkg/rt/text.hpp"

namespace h3c::svpn::control {

namespace {

constexpr rt::Duration kDefaultTimeout = std::chrono::seconds(30);

void globalInit() {
  static std::once_flag once;
  // call_once runs the process-wide init exactly once, even when clients are built on several
  // threads at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequal(std::string_view a, std::string_view b) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 127; names of different
  // lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Per-request state shared by the three callbacks through their user pointer; it lives on Do's
// stack while curl_easy_perform runs.
struct Transfer {
  const rt::Context* ctx;
  HTTPResponse resp;
  bool headersDone = false;
  bool truncated = false;
};

// curl calls this once for each status line, header line and the blank line ending a block;
// returning anything but size * n would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one came first): start over.
    t->resp.Headers.clear();
    t->headersDone = false;
    return size * n;
  }
  if (line.empty()) {
    // The blank line ends the current block; Do uses headersDone to tell a failure before the
    // response from one during the body.
    t->headersDone = true;
    return size * n;
  }
  auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon != std::string_view::npos)
    t->resp.Headers.emplace_back(rt::trim(line.substr(0, colon)), rt::trim(line.substr(colon + 1)));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Body never exceeds BodyLimit, so room cannot underflow. Example: with 1048000 bytes held and a
  // 1000-byte chunk, room is 576, so 576 bytes are kept and the transfer stops.
  size_t room = HTTPClient::BodyLimit - t->resp.Body.size();
  if (len > room) {
    // Past the limit the rest is not wanted; stopping the transfer is how to say so.
    t->resp.Body.append(data, room);
    t->truncated = true;
    // The short return makes curl fail with CURLE_WRITE_ERROR, which Do turns back into success
    // because truncated is set.
    return 0;
  }
  t->resp.Body.append(data, len);
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so a cancelled context
  // ends a request mid-flight; Do turns NOPROGRESS off so that this is called.
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

std::vector<std::string> HTTPResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : Headers)
    if (iequal(k, name)) out.push_back(v);
  return out;
}

// Returns the first match in arrival order; an absent header and an empty one both give "".
std::string HTTPResponse::Get(std::string_view name) const {
  for (auto& [k, v] : Headers)
    if (iequal(k, name)) return v;
  return {};
}

// The jar and the other state shared by every request of one client.
struct HTTPClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value curl passes to lock and
  // unlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Shared*>(ud)->locks[static_cast<size_t>(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* ud) { static_cast<Shared*>(ud)->locks[static_cast<size_t>(d)].unlock(); }
};

HTTPClient::HTTPClient(HTTPOptions opts) : opts_(std::move(opts)), sh_(std::make_unique<Shared>()) {
  globalInit();
  if (opts_.Timeout <= rt::Duration::zero()) opts_.Timeout = kDefaultTimeout;
  sh_->share = curl_share_init();
  curl_share_setopt(sh_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(sh_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(sh_->share, CURLSHOPT_USERDATA, sh_.get());
  curl_share_setopt(sh_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(sh_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTPClient::~HTTPClient() { curl_share_cleanup(sh_->share); }

rt::Result<HTTPResponse> HTTPClient::Do(const rt::Context& ctx, const HTTPRequest& req) {
  // A context that is already done fails before any handle is made.
  if (ctx.done()) return rt::fail(ctx.err());
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return rt::fail(rt::Error("curl: cannot create a transfer"));
  CURL* c = h.get();
  Transfer t{&ctx, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {};

  auto timeout = opts_.Timeout;
  bool ctxDeadline = false;
  // The bound is the smaller of the client timeout and what is left of the context's deadline, but
  // at least 1 ms. Example: a 30 s timeout and a deadline 5 s away give 5 s with ctxDeadline set;
  // a deadline already past gives 1 ms.
  if (auto dl = ctx.deadline()) {
    auto left = *dl - rt::Clock::now();
    if (left < timeout) {
      timeout = std::max(left, rt::Duration(std::chrono::milliseconds(1)));
      ctxDeadline = true;
    }
  }

  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, sh_->share);
  // An empty file name switches the cookie engine on without reading any file.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  // Keeps curl from using signals for its timeouts, since Do may run on several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The gateways speak HTTP/1.1, and the logout's Connection header only means something there.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy and a no-proxy list of "*" keep proxy variables in the environment from
  // applying.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Rounding up keeps a sub-millisecond bound from becoming 0, which curl reads as no timeout at
  // all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts_.Insecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts_.Insecure ? 0L : 2L);
  if (!opts_.RootCAs.empty() && !opts_.Insecure) {
    curl_blob blob{const_cast<char*>(opts_.RootCAs.data()), opts_.RootCAs.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!req.Cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, req.Cookie.c_str());

  // Exactly the caller's headers: curl's own Accept, Expect and form Content-Type go.
  curl_slist* hl = nullptr;
  for (const char* drop : {"Accept:", "Expect:", "Content-Type:"}) hl = curl_slist_append(hl, drop);
  for (auto& line : req.Headers) hl = curl_slist_append(hl, line.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hguard(hl, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);

  if (req.Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    // POSTFIELDS does not copy, so the body must outlive curl_easy_perform, which req does as Do's
    // parameter; it also turns the request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body->data());
  }
  if (req.Method != "GET" && req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  // Without this, a GET carrying a body would go out as POST.
  if (req.Method == "GET" && req.Body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");

  CURLcode rc = curl_easy_perform(c);
  // Status stays 0 when no status line was received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.Status);

  rt::Error err;
  // The stop that onBody forces at the limit is not a failure; the truncated body is returned as
  // it is.
  if (rc == CURLE_WRITE_ERROR && t.truncated) {
    rc = CURLE_OK;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) {
    err = ctx.err();
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ctxDeadline) {
      // The context's deadline was the bound; its timer may not have fired yet.
      err = ctx.done() ? ctx.err() : rt::ErrDeadlineExceeded;
    } else {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      err = rt::Error(text + " (" + rt::ErrTimeout.message() + ")", rt::ErrTimeout);
    }
  } else if (rc != CURLE_OK) {
    err = rt::Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  if (err) {
    // Without a complete header block and a status the whole call fails; otherwise the response is
    // kept and the later error goes in BodyErr.
    if (!t.headersDone || t.resp.Status == 0) return rt::fail(err);
    t.resp.BodyErr = err;
  }
  return std::move(t.resp);
}

}  // namespace h3c::svpn::control
