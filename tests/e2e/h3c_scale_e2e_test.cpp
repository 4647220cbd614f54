// Ten thousand SOCKS5 connections opened at once through the real client in userspace
// mode, against the simulator's H3C gateway with kernel servers behind its TUN backend.
// Their tokens go while the tunnel is down, so the engine's burst meets a pump with no
// tunnel and a full queue: every connection still answers, nothing the engine sends is lost
// on the way to the tunnel, and the proxy answers the next request right away.
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "pkg/rt/process.hpp"
#include "tests/e2e/harness.hpp"
#include "tools/netlab/servers.hpp"
#include "tools/netlab/socks_load.hpp"

namespace e2e {
namespace {

constexpr int Conns = 10000;

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

TEST_F(E2E, UserspaceTenThousandSocksConnectionsAtOnceLoseNoPacket) {
  // The client holds a descriptor per connection, and so do the clients' and the echo
  // server's processes; they inherit this process's limit.
  ASSERT_FALSE(rt::raise_file_limit());
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < Conns + 1000) GTEST_SKIP() << "needs " << Conns + 1000 << " descriptors; this machine allows " << rl.rlim_cur;

  StartGateway({"--backend", "tun", "--tun-name", "gsim0"});
  auto web = netlab::KernelServer::Start(*ns_, std::string(Remote) + ":80", netlab::KernelServer::Mode::Http);
  ASSERT_TRUE(web) << web.error().message();
  auto echo = netlab::Process::Start(
      {"ip", "netns", "exec", ns_->Name(), "python3", "-c", netlab::EchoServerPy, Remote, "7"}, dir_->File("echo.log"));
  ASSERT_TRUE(echo) << echo.error().message();
  ASSERT_TRUE((*echo)->WaitLine("listening", 30s)) << (*echo)->Output();

  WriteProfile();
  StartClient();
  WaitConnected();
  ASSERT_TRUE(WaitClientLine("proxy listening on 127.0.0.1:1080"));
  auto page = [&] { return Curl({"--socks5", "127.0.0.1:1080", std::string("http://") + Remote + "/"}, 10); };
  ASSERT_EQ(page().output, "hello\n");
  const size_t fds_idle = OpenDescriptors(client_->Pid());

  // All at once: ten thousand SOCKS5 CONNECTs, then two tokens each way on every one, the
  // first ones sent while the client has no tunnel (it dials again after its delay).
  const std::string go = dir_->File("go");
  auto clients = netlab::Process::Start({"ip", "netns", "exec", ns_->Name(), "python3", "-c", netlab::SocksClientsPy,
                                         "127.0.0.1", "1080", Remote, "7", std::to_string(Conns), std::to_string(Conns), "2", go},
                                        dir_->File("clients.log"));
  ASSERT_TRUE(clients) << clients.error().message();
  ASSERT_TRUE((*clients)->WaitLine("held " + std::to_string(Conns), 240s)) << (*clients)->Output();
  EXPECT_GE(OpenDescriptors(client_->Pid()), fds_idle + Conns) << "every connection is held by the proxy";
  ASSERT_EQ(Ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(WaitEvent("tunnel closed", 10s)) << GetEvents();
  WriteFile(go, "");
  ASSERT_TRUE((*clients)->WaitLine("answered " + std::to_string(Conns), 240s)) << (*clients)->Output();
  EXPECT_EQ((*clients)->Wait(60s), 0) << (*clients)->Output();
  EXPECT_EQ(CountLinesWith(ClientOutput(), "session: reconnected"), 1u) << ClientOutput();

  // Right after the load, a plain request is answered at once (well within curl's bound).
  auto r = page();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "hello\n");
  size_t fds = OpenDescriptors(client_->Pid());
  for (int i = 0; i < 600 && fds != fds_idle; i++) {
    std::this_thread::sleep_for(100ms);
    fds = OpenDescriptors(client_->Pid());
  }
  EXPECT_EQ(fds, fds_idle) << "the proxy's side of every connection is closed";

  // The engine reports its losses when it closes; the pump logs every drop.
  EXPECT_EQ(StopClient(), 0);
  const std::string out = ClientOutput();
  EXPECT_EQ(CountLinesWith(out, "tx queue full"), 0u) << out;
  EXPECT_EQ(CountLinesWith(out, "lost on the way to the tunnel"), 0u) << out;
}

}  // namespace
}  // namespace e2e
