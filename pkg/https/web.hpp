#pragma once
// The line between the web client (pkg/https, always in the program) and the library that
// moves its bytes (libcurl with its TLS, directory and authentication stacks, in
// pkg/https/curl). The program loads that library for its first request and can let it go
// once its sessions are up (Client::CloseIdleConnections), so a connected client does not
// keep it mapped. Only standard and OpenSSL types cross the line: the library needs nothing
// of the program and leaves nothing of its own behind when it is unloaded.
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/https/client.hpp"
#include "pkg/rt/error.hpp"

namespace https {

// What every request of one session shares.
struct WebSettings {
  // Normalised by the client: a timeout and body limit set, and SecurityLevel the one to
  // apply (0 for a minimum of TLS 1.0 or 1.1 when the caller left it unset).
  Options Opts;
  // ExtraRootCAs parsed; owned by the client, which outlives its sessions.
  std::vector<X509*> Anchors;
};

// One hop of a request, ready to send: the Cookie header is complete (the caller's pairs
// and the jar's), and TimeoutMs is what is left of the request's time.
struct WebHop {
  std::string Method;
  std::string URL;
  std::vector<std::string> Headers;
  std::optional<std::string> Body;
  std::string Cookie;
  long TimeoutMs = 0;
  // "host:port:address" entries: where a name connects, so that the library asks no
  // resolver for it (Client::PinAddress).
  std::vector<std::string> Pins;
};

struct WebReply {
  enum class Ending { Done, TimedOut, Failed };
  Ending End = Ending::Done;
  std::string Error;  // the library's words when it did not end Done
  long Status = 0;
  bool HeadersDone = false;  // the whole header block of the last answer arrived
  std::vector<std::pair<std::string, std::string>> Headers;
  std::vector<std::string> SetCookies;  // of the last answer's header block
  std::string Body;
  bool Truncated = false;
};

// The library's calls. A session is used from any number of threads at once; a transfer
// by one thread, except Wake, which any thread may call while the transfer exists.
struct WebCalls {
  // Connections, DNS answers and TLS sessions kept between the session's requests;
  // nullptr when the library cannot set one up.
  void* (*OpenSession)(const WebSettings& settings);
  // Drops the session's connections and TLS sessions. No transfer of it may be running.
  void (*CloseSession)(void* session);
  // Sets up one hop on the session; nullptr when the library cannot.
  void* (*Start)(void* session, const WebHop& hop);
  // Moves the transfer on, waiting up to a second for the network or a Wake; true once the
  // transfer has ended.
  bool (*Step)(void* transfer);
  void (*Wake)(void* transfer);
  // Ends the transfer (finished or not), fills `reply` and frees the transfer.
  void (*Finish)(void* transfer, WebReply& reply);
};

// The calls and what keeps them loaded: the library may be unloaded once the last copy of
// Keep is gone.
struct WebLibrary {
  const WebCalls* Calls = nullptr;
  std::shared_ptr<void> Keep;
};

// What links pkg/https links one of two definitions: pkg/https/curl (the calls themselves,
// linked in; tests and tools) or pkg/https/loader (the program: loads WebLibraryName from
// its own directory).
rt::Result<WebLibrary> OpenWeb();
inline constexpr const char* WebLibraryName = "tarnwick-web.so";
inline constexpr const char* WebEntryName = "TarnwickWeb";

}  // namespace https
