#include "dptech/sslvpn/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

std::string NormalizeTunMode(std::string_view mode) {
  auto m = rt::to_lower(rt::trim(mode));
  if (m == "tun" || m == "userspace") return m;
  return "auto";
}

std::string ConfigText(const Config& cfg, bool save_password) {
  std::string s;
  s += "[VpnConnect]\n";
  s += "Hostname=" + cfg.Hostname + "\n";
  s += "Port=" + cfg.Port + "\n";
  s += "\n[AccountAuth]\n";
  s += "Account=" + cfg.Account + "\n";
  if (save_password && !cfg.Password.empty()) s += "Password=" + cfg.Password + "\n";
  s += "\n[PreferencesSetting]\n";
  s += cfg.ForceLegacy ? "ForceLegacy=1\n" : "ForceLegacy=0\n";
  s += "TunMode=" + NormalizeTunMode(cfg.TunMode) + "\n";
  if (!cfg.TunName.empty()) s += "TunName=" + cfg.TunName + "\n";
  s += cfg.FullTunnel ? "FullTunnel=1\n" : "FullTunnel=0\n";
  return s;
}

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file goes away on every way out unless the rename took it.
class TempFile {
 public:
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  explicit TempFile(const std::string& dir) : name_(dir + "/.sslvpn-XXXXXX.tmp") {
    fd_ = ::mkostemps(name_.data(), 4, O_CLOEXEC);
    if (fd_ < 0) name_.clear();
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Release() { name_.clear(); }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace

rt::Error WriteConfig(const std::string& path, const Config& cfg, bool save_password) {
  if (cfg.Hostname.empty() || cfg.Port.empty() || cfg.Account.empty())
    return rt::Error("refusing to write config: Hostname, Port and Account are required");
  auto text = ConfigText(cfg, save_password);

  TempFile tmp(DirOf(path));
  if (tmp.Fd() < 0) return rt::wrap(rt::sys_error("open", errno), "creating temp config");
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(tmp.Fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rt::wrap(rt::sys_error("write " + tmp.Name(), errno), "writing config");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(tmp.Fd(), 0600) != 0) return rt::wrap(rt::sys_error("chmod " + tmp.Name(), errno), "securing config");
  if (tmp.Close() != 0) return rt::wrap(rt::sys_error("close " + tmp.Name(), errno), "closing config");
  if (::rename(tmp.Name().c_str(), path.c_str()) != 0)
    return rt::wrap(rt::sys_error("rename " + tmp.Name(), errno), "replacing {}", path);
  tmp.Release();
  return {};
}

}  // namespace dptech::sslvpn
