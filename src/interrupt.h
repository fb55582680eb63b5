// SIGINT, SIGTERM and SIGHUP. Before a test container can exist, any of them ends the process at
// once. While one may exist, the first cancels the run's token: every wait of the steps ends at
// once and only the teardown runs, which waits on a token of its own; a second signal cancels
// that one too, so the teardown gives up and says which container it leaves; a third ends the
// process at once.
#pragma once

#include "cancel.h"
#include "error.h"

namespace interrupt {

// Installs the signal handlers. Call once, early, from the main thread.
void Install();

// The token of the test steps, cancelled by the first signal while a container may exist. On a
// thread that tests one image beside others, that image's own token (ImageToken).
CancelToken RunToken();
// The token of the teardown, cancelled by the second signal.
CancelToken TeardownToken();

// The signal that cancelled the run, or 0.
int Signal();
// "interrupted by SIGINT" (SIGTERM, SIGHUP), of kind kInterrupted.
Error Interrupted(int signal);

// The token of one image's steps when images are tested side by side: the first signal cancels
// it as it cancels the run's, and so may its owner, to end that image alone.
class ImageToken {
 public:
  ImageToken();
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
  CancelToken::Registration link_;  // to the run's token
};

// While it lives, RunToken() gives `token` on the thread that made it.
class ThreadRunToken {
 public:
  explicit ThreadRunToken(const CancelToken& token);
  ~ThreadRunToken();
  ThreadRunToken(const ThreadRunToken&) = delete;
  ThreadRunToken& operator=(const ThreadRunToken&) = delete;
};

// While one exists, a signal cancels the run instead of ending the process.
class ContainerScope {
 public:
  ContainerScope();
  ~ContainerScope();
  ContainerScope(const ContainerScope&) = delete;
  ContainerScope& operator=(const ContainerScope&) = delete;
};

// Within a container scope, marks a stretch in which no container can exist yet (the daemon is
// only being reached): a signal then still ends the process at once.
class BeforeContainer {
 public:
  BeforeContainer();
  ~BeforeContainer();
  BeforeContainer(const BeforeContainer&) = delete;
  BeforeContainer& operator=(const BeforeContainer&) = delete;
};

}  // namespace interrupt
