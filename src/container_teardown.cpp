// The test container's teardown: the removal of the instance, and making sure that it is gone.
#include <chrono>

#include "console.h"
#include "container.h"
#include "interrupt.h"
#include "run_record.h"
#include "transcript_markers.h"

namespace {

// How long the teardown goes on removing an instance that is still there, and its pauses.
constexpr std::chrono::seconds kTeardownLimit{30};
constexpr std::chrono::milliseconds kTeardownPause{500};

// A daemon that cannot be reached, or that answered nothing for the silence limit: asking it
// again would only wait as long.
bool Unreachable(const Error& err) {
  return err.Is(ErrorKind::kNotSent) || err.Is(ErrorKind::kNoAnswer);
}

}  // namespace

void Container::removeAfterLostCreate() {
  // The create may go on for minutes (an image download), and the instance appears only at its
  // end: a delete before then finds nothing, and the instance would be left behind. Only the
  // second signal cuts the wait short, as it does the teardown.
  client.SetCancel(interrupt::TeardownToken());
  IgnoreError(client.AwaitOperations(Name));
  IgnoreError(Delete());
}

Error Container::DeleteFailed() {
  if (!KeepFailed || interrupt::RunToken().cancelled()) return Delete();
  // A kept instance is the user's: no later run removes it.
  if (Record) Record->Release(Name);
  Print(transcript::KeptLine(Name, client.ForceDeleteCommand(Name)));
  return Error();
}

Error Container::Delete() { return tearDown(true); }

Error Container::Remove() { return tearDown(false); }

Error Container::tearDown(bool announce) {
  // The teardown has a token of its own: only a second signal cuts it short.
  const CancelToken teardown = interrupt::TeardownToken();
  client.SetCancel(teardown);
  // A daemon that has just answered nothing for the silence limit is first asked whether the
  // instance is there; when it says nothing again, there is no one to ask, and nothing is sent.
  Error last;
  bool answering = true;
  if (client.WentSilent()) {
    auto exists = client.Exists(Name);
    if (!exists.ok() && Unreachable(exists.error())) {
      last = exists.error();
      answering = false;
    }
  }
  if (answering) {
    if (announce) IgnoreError(client.Stop(Name));
    last = teardown.cancelled() ? teardown.reason()
           : announce           ? client.Delete(Name)
                                : client.Remove(Name);
  }
  // A start or create may still be completing, or the delete was refused because the instance
  // runs: stop and delete again until it is gone, for a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;
  // The stop and the delete may fail in following their operations while the daemon answers:
  // only a daemon that cannot be reached, or that answers nothing, ends this early.
  while (answering && last && !teardown.cancelled()) {
    auto exists = client.Exists(Name);
    if (exists.ok() && !*exists) {
      last = Error();
      break;
    }
    if (!exists.ok()) {
      last = exists.error();
      if (Unreachable(last)) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!teardown.SleepFor(kTeardownPause)) break;
    last = client.Remove(Name);
  }
  if (last && teardown.cancelled()) last = teardown.reason();
  client.SetCancel(interrupt::RunToken());
  if (last) {
    Print(transcript::CouldNotRemoveLine(Name, client.ForceDeleteCommand(Name)));
  } else if (Record) {
    Record->Release(Name);
  }
  return last;
}
