#include "tools/gatesim/stream_tunnel.hpp"

#include <algorithm>

#include "tools/gatesim/words.hpp"

namespace tools::gatesim {

void StreamTunnel::BeforeRead(const rt::Context& ctx, bool whole_frame_buffered) {
  for (int i = 0; i < 100000 && StalledNow() && !ctx.done(); i++) rt::sleep(ctx, std::chrono::milliseconds(20));
  if (whole_frame_buffered) return;
  SetReaderBusy(false);
  if (!Flush()) Stream->close();
}

void StreamTunnel::Finish(std::unique_ptr<Link>& link, std::jthread& writer, const std::string& reason,
                          Events& events) {
  link.reset();  // no more deliveries into this tunnel from here on
  auto why = End(reason);
  if (writer.joinable()) writer.join();
  Stream->close();
  events.Emitf("tunnel closed user={} ip={} reason={} rx={} tx={} dropped={}", Word(User), Ip.text(), why,
               RxPackets.load(), TxPackets(), Dropped());
}

std::string AddressList(const std::vector<StreamTunnel*>& tunnels) {
  std::vector<rt::IP> sorted;
  for (auto* t : tunnels) sorted.push_back(t->Ip);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> ips;
  for (auto ip : sorted) ips.push_back(ip.text());
  return ips.empty() ? "-" : Join(ips, ",");
}

std::optional<rt::Result<std::string>> CommonTunnelCommand(const Command& c, const std::vector<StreamTunnel*>& tunnels,
                                                           Events& events, rt::Duration& logout_delay) {
  if (c.Verb == "drop") {
    // Abrupt: the connections just end, as when a gateway restarts.
    for (auto* t : tunnels) {
      t->SetReason("drop");
      t->Stream->close();
    }
    events.Emitf("drop tunnels={}", tunnels.size());
    return fmt::format("dropped={}", tunnels.size());
  }
  if (c.Verb == "stall") {
    auto secs = c.Seconds();
    if (!(secs > 0 && secs <= 3600)) return rt::fail(rt::Error("stall wants a number of seconds from 0 to 3600"));
    auto d = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
    for (auto* t : tunnels) t->Stall(d);
    events.Emitf("stall seconds={} tunnels={}", c.Args[0], tunnels.size());
    return fmt::format("stalled={}", tunnels.size());
  }
  if (c.Verb == "logout-delay") {
    auto secs = c.Seconds();
    if (!(secs >= 0 && secs <= 3600)) return rt::fail(rt::Error("logout-delay wants a number of seconds from 0 to 3600"));
    logout_delay = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
    events.Emitf("logout-delay seconds={}", c.Args[0]);
    return fmt::format("logout-delay={}", c.Args[0]);
  }
  return std::nullopt;
}

}  // namespace tools::gatesim
