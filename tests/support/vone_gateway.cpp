/*
 * Starts the VONE family simulator with no backend object and no steering, so the simulator
 * answers every request itself. The captcha text is read back from the recorded events.
 */
#include "tests/support/vone_gateway.hpp"

#include "pkg/rt/text.hpp"

namespace testsupport {

namespace gs = tools::gatesim;

// Searches from the newest event backward. The text ends at the first space, so "captcha text=XYZ
// id=3" gives "XYZ".
std::string NewestCaptcha(const std::vector<std::string>& events) {
  constexpr std::string_view key = "captcha text=";
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (auto at = it->find(key); at != std::string::npos) {
      auto text = it->substr(at + key.size());
      return text.substr(0, text.find(' '));
    }
  return {};
}

gs::Options VoneGateway::DefaultOptions() {
  gs::Options o;
  o.Family = "vone";
  o.Accounts = {gs::Account{User, Password}};
  o.Net = *rt::Prefix::parse("198.18.50.0/24");
  o.Routes = {"198.18.50.0/24"};
  o.Keepalive = 0;
  return o;
}

VoneGateway::VoneGateway(gs::Options opts, std::optional<rt::CertKey> cert) {
  Start(std::move(opts), nullptr, std::move(cert), nullptr);
}

VoneGateway::~VoneGateway() { Stop(); }

std::string VoneGateway::Captcha() { return NewestCaptcha(Events()); }

}  // namespace testsupport
