#pragma once
// A name server of a test's own on loopback: answers A questions for the names it was
// given with their address after a delay of its choosing (AAAA and unknown names get an
// empty answer), so that a test can make a name slow to resolve without touching the
// machine's resolver configuration. Pair it with gateway::ScopedNameServers(Address()).
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/udp.hpp"

namespace testsupport {

class NameServer {
 public:
  explicit NameServer(std::map<std::string, std::string> a_records, std::chrono::milliseconds delay = {})
      : records_(std::move(a_records)), delay_(delay) {
    sock_ = std::move(*rt::UdpSocket::bind("127.0.0.1:0"));
    task_ = std::jthread([this] { Serve(); });
  }
  ~NameServer() {
    stop_();
    sock_->close();
  }
  std::string Address() const { return sock_->local_address().text(); }
  int Questions() const { return questions_; }

 private:
  // Answers go out in the order their delays end, so a slow answer holds up no question
  // that comes after it.
  void Serve() {
    std::vector<uint8_t> buf(512);
    std::deque<std::tuple<rt::TimePoint, std::vector<uint8_t>, rt::UdpAddress>> due;
    // Bounded: a test sends a handful of questions.
    for (int i = 0; i < 10000 && !stop_ctx_.done(); ++i) {
      while (!due.empty() && std::get<0>(due.front()) <= rt::Clock::now()) {
        (void)sock_->write_to(std::get<1>(due.front()), std::get<2>(due.front()));
        due.pop_front();
      }
      sock_->set_read_deadline(due.empty() ? std::nullopt : std::optional(std::get<0>(due.front())));
      rt::UdpAddress from;
      auto n = sock_->read(buf, &from);
      if (!n) {
        if (rt::is(n.error(), rt::ErrTimeout)) continue;
        return;
      }
      ++questions_;
      auto reply = Answer(std::span<const uint8_t>(buf.data(), *n));
      if (!reply.empty()) due.emplace_back(rt::Clock::now() + delay_, std::move(reply), from);
    }
  }

  // The question echoed with QR, RA and the answer record when there is one.
  std::vector<uint8_t> Answer(std::span<const uint8_t> q) const {
    if (q.size() < 17) return {};
    size_t p = 12;
    std::string name;
    while (p < q.size() && q[p] != 0) {
      size_t len = q[p];
      if (p + 1 + len > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[p + 1]), len);
      p += 1 + len;
    }
    if (p + 5 > q.size()) return {};
    uint16_t type = static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]);
    size_t question_end = p + 5;
    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question_end));
    r[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // QR, RD as asked
    r[3] = 0x80;                                         // RA, no error
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;       // no answer, authority or extra
    auto it = records_.find(name);
    auto ip = it == records_.end() ? std::nullopt : rt::IP::parse(it->second);
    if (type == 1 && ip && ip->is4()) {
      r[7] = 1;
      auto b = ip->as4();
      std::vector<uint8_t> rr = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]};
      r.insert(r.end(), rr.begin(), rr.end());
    }
    return r;
  }

  std::map<std::string, std::string> records_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<rt::UdpSocket> sock_;
  std::pair<rt::Context, std::function<void()>> stop_pair_ = rt::Context::background().with_cancel();
  rt::Context& stop_ctx_ = stop_pair_.first;
  std::function<void()>& stop_ = stop_pair_.second;
  std::atomic<int> questions_{0};
  std::jthread task_;  // last: joined before the members it uses go
};

}  // namespace testsupport
