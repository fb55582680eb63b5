// Images tested side by side, each on a thread of its own, with the transcript of a run that
// tests them one after another: standard output shows each image's section whole, in list
// order. The section of the first image that has not finished is shown as it is printed; the
// later ones are held back (HeldOutput) until their turn. The first failing image in list order
// ends the run once it has ended: the images after it are cut short and their sections are never
// shown, and images after it are never started.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "error.h"

// The test of one image, on a thread of its own: prints its section (Print) and gives its
// outcome. It tells `named` the name of its container once it has one.
using ImageTest = std::function<Error(const std::string& image,
                                      const std::function<void(const std::string&)>& named)>;

// Runs `test` on each of `images`, `concurrency` (at least 2) at once. Returns the outcome of the
// first failing image in list order, or success. `removals` gets the lines that tell of
// containers left behind by images whose sections were not shown (that could not be removed, or
// that were kept on request), for the end of the output.
Error TestSideBySide(const std::vector<std::string>& images, int concurrency, const ImageTest& test,
                     std::string* removals);
