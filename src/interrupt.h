// SIGINT and SIGTERM. Before a test container exists, either ends the process at once. While one
// may exist, the first ends the step under way (its command streams and the network wait's
// sleep are cut short, and later steps refuse to start), so that the container is still torn
// down; a second signal ends the process at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "error.h"

namespace interrupt {

// Installs the signal handlers. Call once, early, from the main thread.
void Install();

// The signal that arrived while a container existed, or 0.
int Signal();
bool Requested();
// The error of a step cut short: "interrupted by SIGINT" (or SIGTERM).
Error Interrupted();

// While one exists, a signal interrupts the run instead of ending the process.
class ContainerScope {
 public:
  ContainerScope();
  ~ContainerScope();
  ContainerScope(const ContainerScope&) = delete;
  ContainerScope& operator=(const ContainerScope&) = delete;
};

// Within a container scope, marks a stretch in which no container exists yet (the daemon is
// only being reached): a signal then still ends the process at once.
class NoContainerYet {
 public:
  NoContainerYet();
  ~NoContainerYet();
  NoContainerYet(const NoContainerYet&) = delete;
  NoContainerYet& operator=(const NoContainerYet&) = delete;
};

// Registers `cancel`, run once on another thread when a signal interrupts the run, for as long
// as the registration lives. A registration made after the interruption never runs.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void()> cancel);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  unsigned long id_;
};

// Within one, the sockets that the calling thread opens are shut down when a signal interrupts
// the run, which ends whatever waits on them.
class CancellableScope {
 public:
  CancellableScope();
  ~CancellableScope();
  CancellableScope(const CancellableScope&) = delete;
  CancellableScope& operator=(const CancellableScope&) = delete;
};
bool InCancellableScope();

// A socket opened in a cancellable scope: registered to be shut down on interruption until it
// is released (before the socket is closed).
class SocketCancel {
 public:
  void Watch(int fd);
  void Release() { registration_.reset(); }

 private:
  std::unique_ptr<OnInterrupt> registration_;
};

// Sleeps for `duration` unless interrupted; returns false when it was cut short.
bool SleepFor(std::chrono::milliseconds duration);

// For tests: behaves as if `signal` had arrived while a container existed.
void RaiseForTesting(int signal);
// For tests: forgets an interruption.
void ResetForTesting();

}  // namespace interrupt
