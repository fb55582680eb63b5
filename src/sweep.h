// The clean-up of runs that were killed: the instances their records name are removed by the
// next run on the same daemon and project.
#pragma once

#include <string>

// Takes each record in `directory` whose run is dead and that names the daemon and project this
// run uses (as INCUS_SOCKET and INCUS_DIR choose them), and removes the record's instances: waits
// for a create that still runs, says `removing NAME, left behind by an earlier run that was
// killed` for each that exists and removes it without the teardown's other lines. Names that are
// gone are dropped without a word. A record goes once nothing of it is left; a failed removal
// prints the teardown's `could not remove` line and leaves the record for the next run. Prints
// nothing, and asks the daemon nothing, when no such record is there.
void SweepKilledRuns(const std::string& directory);
