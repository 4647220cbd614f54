#pragma once
// The program's entry, split from main() so tests can drive it in-process.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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
  bool Version = false;
};

// The release this program is (the build reads it from the source tree's history).
extern const std::string_view Version;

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

// A directory only this user may enter, for files that must not outlive the session:
// "tarnwick" under $XDG_RUNTIME_DIR, else /tmp/tarnwick-<uid>. Made with mode 0700 when
// missing; one that is not ours, is a link or is open to others is refused.
rt::Result<std::string> PrivateRuntimeDir();

// Observer that prints every event on standard output; captcha answers are lines read from
// the descriptor `in_fd`. The captcha picture goes to a private file in `picture_dir` (mode
// 0600) for as long as the question is open, so a person at a terminal can look at it.
class StdoutObserver : public core::Observer {
 public:
  explicit StdoutObserver(int in_fd, std::string picture_dir);
  ~StdoutObserver() override;
  StdoutObserver(const StdoutObserver&) = delete;
  StdoutObserver& operator=(const StdoutObserver&) = delete;
  rt::Result<std::string> OnCaptcha(const core::Captcha& c) override;
  // Ends a question that is waiting for its answer, and every later one, with an error: the
  // user stopped the program.
  void CancelQuestions();
  void OnLog(const std::string& line) override;
  void OnState(const core::State& state, const rt::Error& err) override;
  // True once "disconnected" or "error" was reported.
  bool Finished() const;
  // Waits until finished() or `d` passed.
  bool WaitFinished(rt::Duration d);

 private:
  // One line from in_fd_, waiting until it is complete, the input ends or the questions are
  // cancelled (nullopt for the last two).
  std::optional<std::string> ReadLine();

  int in_fd_;
  std::string picture_dir_;
  std::string pending_;  // input read past the last line
  int wake_[2] = {-1, -1};
  std::atomic<bool> cancelled_{false};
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
