/*
 * Implements the web calls over libcurl's multi interface. OpenSession sets up libcurl's global
 * state with the first live session and builds a Session: a share handle for DNS answers and TLS
 * sessions, plus a small pool of idle multi handles. CloseSession frees it and, with the last
 * session, frees the global state. Start builds a Transfer from one hop, takes a multi handle from
 * the pool and adds the configured easy handle to it; Step is called until it returns true,
 * OnHeader and OnBody fill the reply as curl delivers data, and Finish turns curl's result into
 * the WebReply and frees the Transfer. Any thread may call Wake to cut a Step's wait short.
 */
#include "pkg/https/curl/calls.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string_view>

// Nothing of the program's runtime is used here: the library must load into a program that
// exports none of it, and unload without leaving a reference behind.
namespace https::curl {

namespace {

// Strips only spaces and tabs from both ends, so " \tText/Html \t" becomes "Text/Html".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Sizes are compared first, then byte by byte through std::tolower; the casts to unsigned char
// keep bytes above 0x7f from reaching tolower as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// TlsVersion::Default, and any value not listed, falls through to CURL_SSLVERSION_DEFAULT.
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

// Every session holds libcurl's global state; the last one to close frees it, so that
// nothing of libcurl's is left for the loader to strand when it unmaps the library.
std::mutex global_mu;
// Guarded by global_mu: curl_global_init runs when the count goes from 0 to 1, and
// curl_global_cleanup runs when it drops back to 0.
int sessions = 0;

struct Session {
  WebSettings Settings;
  CURLSH* Share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value that curl passes to
  // Lock and Unlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> Locks;
  // Idle multi handles. Each keeps its connections and its parsed certificate store, so a
  // session's next request neither reconnects nor reloads the system's store.
  std::mutex IdleMu;
  std::vector<CURLM*> Idle;
  // Release frees any handle beyond this, so at most four idle handles and their connections are
  // kept.
  static constexpr size_t MaxIdle = 4;

  // Only idle handles are freed here. A multi handle that is out on a Transfer is not in Idle, so
  // no transfer of the session may still exist.
  ~Session() {
    for (CURLM* m : Idle) curl_multi_cleanup(m);
    if (Share) curl_share_cleanup(Share);
  }
  // Takes the most recently released handle first. When the pool is empty a new handle is made,
  // which is nullptr if curl cannot make one; Start checks for that.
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
  // The lock is dropped before curl_multi_cleanup, so a slow cleanup does not hold up other
  // threads calling Acquire.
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
  // The access kind is ignored, so shared and exclusive requests both take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Session*>(ud)->Locks[static_cast<size_t>(d)].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* ud) { static_cast<Session*>(ud)->Locks[static_cast<size_t>(d)].unlock(); }
  // Runs once curl has set up a connection's TLS context, before the handshake.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* ud) {
    auto* s = static_cast<Session*>(ud);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The security level is changed only when the options set one; otherwise the context keeps
    // OpenSSL's level.
    if (s->Settings.Opts.SecurityLevel) SSL_CTX_set_security_level(ctx, *s->Settings.Opts.SecurityLevel);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // Without SystemRoots, the context's store is replaced by a new empty one, so only the Anchors
    // below are trusted.
    if (!s->Settings.Opts.SystemRoots) {
      store = X509_STORE_new();
      if (!store) return CURLE_OUT_OF_MEMORY;
      SSL_CTX_set_cert_store(ctx, store);
    }
    // Anchors are added to whichever store is in use: the system store, or the empty one made
    // above.
    for (X509* x : s->Settings.Anchors)
      if (store) X509_STORE_add_cert(store, x);
    return CURLE_OK;
  }
};

// Owns everything one hop needs until Finish: the easy handle, the borrowed multi handle, the
// header and resolve lists, and the hop copy whose strings curl points into.
struct Transfer {
  Session* Owner = nullptr;
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
  curl_slist* HeaderList = nullptr;
  curl_slist* PinList = nullptr;
  WebHop Hop;  // curl reads the strings it was given until the transfer ends
  WebReply Reply;
  // OnBody keeps Reply.Body.size() at or below this, so it is the most body a reply can hold.
  size_t Limit = 0;
  CURLcode Result = CURLE_OK;
  // Set only after curl_multi_add_handle succeeds, so the destructor removes only an easy handle
  // that was actually added.
  bool Added = false;
  char ErrBuf[CURL_ERROR_SIZE] = {};

  // The easy handle is removed from the multi before the multi goes back to the pool, so a pooled
  // handle never carries a transfer. It is also removed before the easy handle is cleaned up.
  ~Transfer() {
    if (Added) curl_multi_remove_handle(Multi, Easy);
    if (Multi) Owner->Release(Multi);
    if (Easy) curl_easy_cleanup(Easy);
    curl_slist_free_all(HeaderList);
    curl_slist_free_all(PinList);
  }
};

// Called once per header line, including the status line and the blank line. Returning size * n
// tells curl that the whole line was taken.
size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto& r = static_cast<Transfer*>(ud)->Reply;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // For a reply of "HTTP/1.1 100 Continue", a blank line, then "HTTP/1.1 200 OK", the reset here
  // leaves only the 200's headers and cookies.
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one came first): start over.
    r.Headers.clear();
    r.SetCookies.clear();
    r.HeadersDone = false;
    return size * n;
  }
  if (line.empty()) {
    r.HeadersDone = true;
    return size * n;
  }
  // A line with no colon is dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Set-Cookie values are collected in arrival order, with the header name matched regardless of
    // case.
    r.Headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    if (EqualFold(r.Headers.back().first, "Set-Cookie")) r.SetCookies.push_back(r.Headers.back().second);
  }
  return size * n;
}

// Because Body never grows past Limit, room cannot underflow. Example: with Limit 10, Body 8 and a
// 5-byte chunk, room is 2, so 2 bytes are kept, Truncated is set and 0 is returned. curl then ends
// with CURLE_WRITE_ERROR, which Finish turns back into success.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  size_t room = t->Limit - t->Reply.Body.size();
  if (len > room) {
    // Past the limit the rest is not wanted; stopping the transfer is how to say so.
    t->Reply.Body.append(data, room);
    t->Reply.Truncated = true;
    return 0;
  }
  t->Reply.Body.append(data, len);
  return len;
}

// Also undoes a half-built session from OpenSession, whose count was already taken. The Session is
// deleted before the count drops, so its handles are freed while libcurl is still initialised.
void CloseSession(void* session) {
  delete static_cast<Session*>(session);
  std::lock_guard lk(global_mu);
  if (--sessions == 0) curl_global_cleanup();
}

void* OpenSession(const WebSettings& settings) {
  {
    std::lock_guard lk(global_mu);
    // When the first init fails, the count is not raised, so there is nothing to undo.
    if (sessions == 0 && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    sessions++;
  }
  auto* s = new Session();
  s->Settings = settings;
  s->Share = curl_share_init();
  if (!s->Share) {
    CloseSession(s);
    return nullptr;
  }
  // The lock callbacks serialise this session's concurrent transfers on the shared DNS cache and
  // TLS session cache. Connections are not shared here; each pooled multi handle keeps its own.
  curl_share_setopt(s->Share, CURLSHOPT_LOCKFUNC, &Session::Lock);
  curl_share_setopt(s->Share, CURLSHOPT_UNLOCKFUNC, &Session::Unlock);
  curl_share_setopt(s->Share, CURLSHOPT_USERDATA, s);
  curl_share_setopt(s->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return s;
}

// Takes the text before the first colon, trimmed and lower-cased, or the whole line if there is no
// colon. "Content-Type : x" gives "content-type".
std::string HeaderName(std::string_view line) {
  std::string n(Trim(line.substr(0, line.find(':'))));
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

void* Start(void* session, const WebHop& hop) {
  auto* s = static_cast<Session*>(session);
  const Options& opts = s->Settings.Opts;
  // Held in a unique_ptr so that every early return frees what was set up; ownership passes to the
  // caller only on success.
  auto t = std::make_unique<Transfer>();
  t->Owner = s;
  t->Hop = hop;
  t->Limit = opts.BodyLimit;
  t->Easy = curl_easy_init();
  if (!t->Easy) return nullptr;
  CURL* c = t->Easy;
  // h refers to the Transfer's own copy, so every c_str() given to curl below stays valid for the
  // life of the transfer.
  const WebHop& h = t->Hop;

  curl_easy_setopt(c, CURLOPT_URL, h.URL.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, s->Share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so each Start is exactly one request.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The gateways speak HTTP/1.1, and headers such as Connection only mean something there.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A timeout of 0 means "never" to curl, so at least 1 ms is set; a hop with no time left then
  // fails quickly instead of waiting forever.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, h.TimeoutMs));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->ErrBuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  if (!opts.ProxyFromEnv) {
    // An empty proxy together with NOPROXY "*" keeps curl from taking a proxy from the
    // environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  curl_easy_setopt(c, CURLOPT_SSLVERSION, CurlTlsVersion(opts.MinTls));
  if (!opts.Ciphers.empty()) curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, opts.Ciphers.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.Insecure ? 0L : 1L);
  // Insecure turns off both the certificate check and the host name check; a value of 2 makes curl
  // match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.Insecure ? 0L : 2L);
  // The context callback is installed only when it has something to do.
  if (opts.SecurityLevel || !s->Settings.Anchors.empty() || !opts.SystemRoots) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Session::OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, s);
  }
  if (!h.Cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, h.Cookie.c_str());
  for (auto& pin : h.Pins) t->PinList = curl_slist_append(t->PinList, pin.c_str());
  if (t->PinList) curl_easy_setopt(c, CURLOPT_RESOLVE, t->PinList);

  // Exactly the caller's headers: curl's own Accept, Expect and form Content-Type go.
  for (const char* name : {"accept", "expect", "content-type"}) {
    bool own = std::any_of(h.Headers.begin(), h.Headers.end(), [&](const std::string& l) { return HeaderName(l) == name; });
    // A name followed by a bare colon tells curl to send no header of that name. A hop that
    // carries its own "Content-Type: text/xml" skips the content-type entry.
    if (!own) t->HeaderList = curl_slist_append(t->HeaderList, (std::string(name) + ":").c_str());
  }
  for (auto& line : h.Headers) t->HeaderList = curl_slist_append(t->HeaderList, line.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->HeaderList);

  if (h.Body) {
    // The size is given explicitly, so a body containing NUL bytes is sent whole.
    // CURLOPT_POSTFIELDS points into t->Hop rather than copying.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.Body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, h.Body->data());
  } else if (h.Method == "POST") {
    // A POST with no body still goes out as a POST, with an empty body and a zero length.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  // HEAD uses NOBODY. POST is implied by POSTFIELDS, and a GET without a body is curl's default.
  // Any other method, or a GET with a body, is sent as a custom request, so "PUT" with a body goes
  // out as PUT with that body.
  if (h.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (h.Method != "POST" && (h.Method != "GET" || h.Body)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, h.Method.c_str());
  }

  // A multi handle rather than curl_easy_perform, so that a Wake ends the wait at once
  // instead of at curl's next progress tick.
  t->Multi = s->Acquire();
  // On this path Multi is null, so the destructor returns nothing to the pool and only cleans up
  // the easy handle.
  if (!t->Multi) return nullptr;
  // Added is still false if this fails, so the destructor returns the multi handle to the pool
  // without removing anything.
  if (curl_multi_add_handle(t->Multi, c) != CURLM_OK) return nullptr;
  t->Added = true;
  return t.release();
}

bool Step(void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  int running = 0;
  // A multi-level failure has no easy-handle code, so it is recorded as CURLE_FAILED_INIT, with
  // curl's message copied into ErrBuf for Finish.
  if (CURLMcode mc = curl_multi_perform(t->Multi, &running); mc != CURLM_OK) {
    t->Result = CURLE_FAILED_INIT;
    snprintf(t->ErrBuf, sizeof t->ErrBuf, "%s", curl_multi_strerror(mc));
    return true;
  }
  if (running == 0) {
    int queued = 0;
    // Only this transfer's easy handle is on the multi, so a CURLMSG_DONE message carries its
    // result.
    while (CURLMsg* msg = curl_multi_info_read(t->Multi, &queued))
      if (msg->msg == CURLMSG_DONE) t->Result = msg->data.result;
    return true;
  }
  // Returns early on socket activity or curl_multi_wakeup. Its result is not checked; the next
  // Step performs regardless.
  curl_multi_poll(t->Multi, nullptr, 0, 1000, nullptr);
  return false;
}

void Wake(void* transfer) { curl_multi_wakeup(static_cast<Transfer*>(transfer)->Multi); }

// Ownership is taken back at once, so the Transfer is freed on return whether it finished or not.
// Status stays 0 when no response arrived.
void Finish(void* transfer, WebReply& reply) {
  std::unique_ptr<Transfer> t(static_cast<Transfer*>(transfer));
  curl_easy_getinfo(t->Easy, CURLINFO_RESPONSE_CODE, &t->Reply.Status);
  CURLcode rc = t->Result;
  // The write error that OnBody causes on purpose when it truncates counts as success.
  if (rc == CURLE_WRITE_ERROR && t->Reply.Truncated) rc = CURLE_OK;
  if (rc == CURLE_OPERATION_TIMEDOUT)
    t->Reply.End = WebReply::Ending::TimedOut;
  else if (rc != CURLE_OK)
    t->Reply.End = WebReply::Ending::Failed;
  // curl's detailed message in ErrBuf is preferred; the generic text for the code is used when
  // ErrBuf is empty.
  if (rc != CURLE_OK) t->Reply.Error = t->ErrBuf[0] ? t->ErrBuf : curl_easy_strerror(rc);
  reply = std::move(t->Reply);
}

}  // namespace

// Positional aggregate initialisation: the order must match the fields of WebCalls.
const WebCalls Calls = {OpenSession, CloseSession, Start, Step, Wake, Finish};

}  // namespace https::curl
