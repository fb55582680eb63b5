#pragma once

#include <string>

// Prints the wall times of one run of the tool over the four .deb images one after another and
// four at once (KESTRUNE_CONCURRENCY=4), in that order, against the daemon `label` on `socket`
// with the package file `package`, their ratio (goal: at most 0.4), and whether the verdicts are
// the same. False when they are not, or when a run could not be made.
bool MeasureSideBySide(int report_fd, const std::string& label, const std::string& socket,
                       const std::string& package);

// The same against a fake-incusd of its own, whose creates take `create_ms` each, working in
// `dir`.
bool MeasureSideBySideOnFake(int report_fd, const std::string& dir, int create_ms);
