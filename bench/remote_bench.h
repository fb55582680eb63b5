#pragma once

#include <cstdint>
#include <string>

// Prints the figures of the Incus access through a remote over TLS, working in `dir`:
//   - `remote` empty: the fake daemon behind its TLS listener (certificates made with the openssl
//     command), beside the same fake through its Unix socket;
//   - else remote `remote` of the incus client's configuration (INCUS_CONF), in an instance
//     created from images:debian/bookworm and deleted again, beside `incus exec` and
//     `incus file push` on the same remote unless `with_client` is false.
// Exec of `true` and Push of `push_mib` MiB. False when a step failed (the reason is printed).
bool MeasureRemote(int report_fd, const std::string& dir, const std::string& remote,
                   uint64_t push_mib, bool with_client);
