#pragma once
// Whether the work in hand should give up because someone asked it to stop:
// a Ctrl-C, a SIGTERM, `daemon --stop` or a run's cancel flag. Work that
// waits deep inside a library (libgit2 reading from a silent server) has no
// stop token to take, so whoever knows what a stop means here installs a
// check for the time its work runs, and the waits ask `requested()` between
// short slices.
//
// A check reaches either the thread that installed it (a run's cancel flag:
// the loop runs several repositories' runs on threads of their own) or every
// thread of the process (the loop's and the daemon's signal listener).

#include <functional>

namespace ovrin::stop_check {

enum class Reach { this_thread, every_thread };

// While one lives, `requested()` asks its check too. Checks must be cheap
// (they are asked every few hundred milliseconds) and must not throw.
// Scopes nest in any number; each is removed when it ends.
class Scope {
public:
  explicit Scope(std::function<bool()> check, Reach reach = Reach::this_thread);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

private:
  std::function<bool()> check_;
  Reach reach_;
};

// Whether any check of the calling thread, or any that reaches every
// thread, says stop. False when none is installed.
bool requested();

} // namespace ovrin::stop_check
