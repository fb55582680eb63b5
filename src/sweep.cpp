#include "sweep.h"

#include <memory>
#include <optional>
#include <vector>

#include "console.h"
#include "container.h"
#include "incus.h"
#include "run_record.h"
#include "transcript_markers.h"

namespace {

// Removes instance `name` if it is there; false when it is there still.
bool RemoveLeftBehind(Container& container, const std::string& name) {
  container.Name = name;
  // A create that still runs makes its instance only at its end.
  if (container.AwaitWork()) return false;
  Result<bool> exists = container.Exists();
  if (exists.ok() && !*exists) return true;
  Print(transcript::RemovingLine(name));
  return !container.Remove();
}

}  // namespace

void SweepKilledRuns(const std::string& directory) {
  // Settings that name no daemon fail the run's own connection soon enough.
  const Result<DaemonPlace> place = IncusClient::Place();
  if (!place.ok()) return;
  std::vector<std::unique_ptr<LeftRecord>> records = TakeLeftRecords(directory, place.value());
  // Connected at the first record that names an instance.
  std::optional<Container> container;
  for (const std::unique_ptr<LeftRecord>& record : records) {
    bool all = true;
    for (const std::string& name : record->instances()) {
      if (!container) {
        container.emplace();
        // Without a daemon to ask, the records wait for a later run.
        if (container->Attach()) return;
      }
      if (RemoveLeftBehind(*container, name)) {
        record->Release(name);
      } else {
        all = false;
      }
    }
    if (all) record->Remove();
  }
}
