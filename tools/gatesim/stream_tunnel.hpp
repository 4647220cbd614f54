#pragma once
// What the families whose tunnels run over one TLS stream share beyond their framing: the
// tunnel's identity and writer queue, the reader's turn-taking with the writer, the end of a
// tunnel, and the fault commands that work the same on every such tunnel.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/stream.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/family.hpp"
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

// The tunnels' addresses in order, "A,B", or "-" when there are none.
std::string AddressList(const std::vector<StreamTunnel*>& tunnels);

// "drop", "stall SECONDS" and "logout-delay SECONDS" (which sets `logout_delay`); nullopt for
// any other verb. Runs under the family's lock, which keeps the tunnels listed alive.
std::optional<rt::Result<std::string>> CommonTunnelCommand(const Command& c, const std::vector<StreamTunnel*>& tunnels,
                                                           Events& events, rt::Duration& logout_delay);

}  // namespace tools::gatesim
