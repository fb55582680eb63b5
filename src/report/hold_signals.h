// SIGINT, SIGTERM and SIGHUP while the report reads its transcript. In a pipeline the tool gets
// the same signal as the report (from the terminal, or a CI runner's signal to the process group)
// and still writes its end, "*** FAIL: IMAGE" and what interrupted it, before it closes the pipe.
// So the first signal does not end the report: it reads on to the end of its input and writes
// its reports. A second one ends it at once, with 128 plus the first signal's number as status.
#pragma once

namespace report {

// Installs the handlers. Call once, early, from the main thread.
void HoldSignals();

}  // namespace report
