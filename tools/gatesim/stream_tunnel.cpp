/*
 * Holds the tunnel logic shared by the families that run each tunnel over one stream. A tunnel is
 * listed in the family's set under mu_ from Open until Close. Its reader calls BeforeRead before
 * each frame, and once the reader ends, Close unlists the tunnel and Finish tears it down. The
 * fault commands act on every listed tunnel at once.
 */
#include "tools/gatesim/stream_tunnel.hpp"

#include <algorithm>

#include "tools/gatesim/words.hpp"

namespace tools::gatesim {

void StreamTunnel::BeforeRead(const rt::Context& ctx, bool whole_frame_buffered) {
  // Polls every 20 ms while the tunnel is stalled, until the stall ends, the context is done, or
  // 100,000 rounds (2,000 seconds) pass.
  for (int i = 0; i < 100000 && StalledNow() && !ctx.done(); i++) rt::sleep(ctx, std::chrono::milliseconds(20));
  if (whole_frame_buffered) return;
  // Marks the reader idle and sends the queued frames before the read may block; if that write
  // fails, closing the stream makes the pending read end.
  SetReaderBusy(false);
  if (!Flush()) Stream->close();
}

void StreamTunnel::Finish(std::unique_ptr<Link>& link, std::jthread& writer, const std::string& reason,
                          Events& events) {
  // The order matters: the link is dropped first so the backend delivers nothing more, then End
  // runs, the writer is joined, and only then is the stream closed.
  link.reset();  // no more deliveries into this tunnel from here on
  auto why = End(reason);
  if (writer.joinable()) writer.join();
  Stream->close();
  events.Emitf("tunnel closed user={} ip={} reason={} rx={} tx={} dropped={}", Word(User), Ip.text(), why,
               RxPackets.load(), TxPackets(), Dropped());
}

bool StreamFamily::Open(StreamTunnel& t, std::string_view reply) {
  {
    std::lock_guard lk(mu_);
    // The tunnel is listed before the reply is written, so a command sent right after the
    // handshake already finds it.
    tunnels_.insert(&t);
  }
  if (t.Stream->write(reply)) return true;
  std::lock_guard lk(mu_);
  tunnels_.erase(&t);
  return false;
}

void StreamFamily::Close(StreamTunnel& t, const rt::Context& ctx, std::unique_ptr<Link>& link, std::jthread& writer,
                         const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    tunnels_.erase(&t);
  }
  t.Finish(link, writer, ctx.done() ? "shutdown" : reason, *env_.Events);
}

void StreamFamily::AddAddresses(std::set<uint32_t>& used) const {
  for (auto* t : tunnels_) used.insert(t->Ip.as4_uint());
}

std::string StreamFamily::Addresses() const {
  std::vector<rt::IP> sorted;
  for (auto* t : tunnels_) sorted.push_back(t->Ip);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> ips;
  for (auto ip : sorted) ips.push_back(ip.text());
  return ips.empty() ? "-" : Join(ips, ",");
}

std::optional<rt::Result<std::string>> StreamFamily::CommonCommand(const Command& c) {
  auto& events = *env_.Events;
  auto& tunnels = tunnels_;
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
    // Rejects anything not above 0 and at most 3600; 0 and negative values fail.
    if (!(secs > 0 && secs <= 3600)) return rt::fail(rt::Error("stall wants a number of seconds from 0 to 3600"));
    auto d = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
    for (auto* t : tunnels) t->Stall(d);
    events.Emitf("stall seconds={} tunnels={}", c.Args[0], tunnels.size());
    return fmt::format("stalled={}", tunnels.size());
  }
  // Any other verb goes to LogoutDelayCommand, and its result is returned unchanged.
  return LogoutDelayCommand(c);
}

}  // namespace tools::gatesim
