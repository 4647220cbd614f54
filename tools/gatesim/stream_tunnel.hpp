#pragma once
// What the families whose tunnels run over one TLS stream share beyond their framing: the
// tunnel's identity and writer queue, the reader's turn-taking with the writer, the end of a
// tunnel, and the fault commands that work the same on every such tunnel.
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/stream.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/family_base.hpp"
#include "tools/gatesim/frame_queue.hpp"

namespace tools::gatesim {

struct StreamTunnel : FrameQueue {
  explicit StreamTunnel(rt::Stream& s) : FrameQueue(s), Stream(&s) {}
  std::string User;
  rt::IP Ip;
  rt::Stream* Stream;

  // Called by the reader before each frame: waits out a stall (the reader is held too), and
  // when the next frame is not buffered whole, sends what the client's last packets released
  // before waiting for it.
  void BeforeRead(const rt::Context& ctx, bool whole_frame_buffered);
  // Ends the tunnel once its reader is done and it is out of the family's list: no more
  // deliveries, the writer joined, the stream closed, and the closing event.
  void Finish(std::unique_ptr<Link>& link, std::jthread& writer, const std::string& reason, Events& events);
};

// A family whose tunnels each run over one TLS stream: the list of open tunnels, kept under
// the family's lock (which keeps every listed tunnel alive), and what works the same on it.
class StreamFamily : public FamilyBase {
 protected:
  using FamilyBase::FamilyBase;

  // Lists the tunnel, then writes the handshake's reply: a fault command given right after
  // the handshake finds the tunnel, and what it queues leaves after the reply. False (and
  // the tunnel unlisted) when the reply could not be written.
  bool Open(StreamTunnel& t, std::string_view reply);
  // Ends a tunnel whose reader is done: unlisted first, then finished (StreamTunnel::Finish);
  // the reason is "shutdown" when the gateway is stopping.
  void Close(StreamTunnel& t, const rt::Context& ctx, std::unique_ptr<Link>& link, std::jthread& writer,
             const std::string& reason);
  // Calls fn with each open tunnel, as the family's own type; the count. Under mu_.
  template <class T, class F>
  size_t Each(F&& fn) {
    for (auto* t : tunnels_) fn(static_cast<T&>(*t));
    return tunnels_.size();
  }
  size_t OpenCount() const { return tunnels_.size(); }  // under mu_
  // The tunnels' addresses in order, "A,B", or "-" when there are none. Under mu_.
  std::string Addresses() const;
  // Adds the tunnels' addresses (host order) to `used`. Under mu_.
  void AddAddresses(std::set<uint32_t>& used) const;
  // "drop", "stall SECONDS" and "logout-delay SECONDS"; nullopt for any other verb. Under mu_.
  std::optional<rt::Result<std::string>> CommonCommand(const Command& c);

 private:
  std::set<StreamTunnel*> tunnels_;  // under mu_
};

}  // namespace tools::gatesim
