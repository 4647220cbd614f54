#pragma once
// The program's entry, split from main() so tests can drive it in-process.
#include <condition_variable>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"

namespace cmd::tarnwick {

using Providers = std::vector<std::shared_ptr<core::Provider>>;

struct Options {
  std::string Connect;
  std::string Profile;
  std::string ConfigDir;
  bool Elevated = false;
  bool Headless = false;
  bool List = false;
  std::string Password;
  std::string Import;
};

// Parses the arguments after the program name. Returns 0 to go on, -1 after -h (exit 0),
// or 2 after an error, with the usage already written to `err`.
int ParseOptions(const std::vector<std::string>& args, Options& opt, std::ostream& err);

// Prints each stored profile; returns the exit status.
int RunList(std::ostream& out, std::ostream& err);

// Adds the profiles of an export file to the store and lists the store as RunList does; a
// file that cannot be read, does not decode or holds no profile leaves the store untouched.
int RunImport(const std::string& path, std::ostream& out, std::ostream& err);

// Requests to stop: SIGINT and SIGTERM in the program, scripted in tests.
struct StopRequests {
  // Blocks until the first request.
  std::function<void()> Wait;
  // Waits at most `d` for another request; true when one came.
  std::function<bool(rt::Duration d)> WaitFor;
};

// How long the runner waits for the session to report its end after the first request,
// and after a second one, which abandons the logout.
inline constexpr rt::Duration EndGrace = std::chrono::seconds(17);
inline constexpr rt::Duration AbandonGrace = std::chrono::seconds(3);

// Connects one stored profile headless; an error ends the program with status 1.
rt::Error RunHeadless(const Providers& providers, const std::string& key, const std::string& password,
                      const StopRequests& stops);

// Observer that prints every event on standard output; captcha answers come from `in`.
class StdoutObserver : public core::Observer {
 public:
  explicit StdoutObserver(std::istream& in);
  rt::Result<std::string> OnCaptcha(const core::Captcha& c) override;
  void OnLog(const std::string& line) override;
  void OnState(const core::State& state, const rt::Error& err) override;
  // True once "disconnected" or "error" was reported.
  bool Finished() const;
  // Waits until finished() or `d` passed.
  bool WaitFinished(rt::Duration d);

 private:
  std::istream& in_;
  std::mutex mu_;
  mutable std::mutex fin_mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

// Providers in their fixed order (DPTech, H3C, TopSec VONE), those that are built.
Providers BuildProviders();

// Full program: returns the exit status. Without `stops` the requests are SIGINT and SIGTERM.
int Run(const std::vector<std::string>& args, const Providers& providers, const std::optional<StopRequests>& stops = {});

}  // namespace cmd::tarnwick
