// The report as JUnit XML, the form in which CI systems show test results: one test case per
// image, with its time, its failure or error, and its section of the transcript.
#pragma once

#include <string>

#include "transcript.h"

namespace report {

// The JUnit XML document of `report`, in UTF-8:
//   <testsuites name="kestrune-upgrade-test" tests= failures= errors= time=>
//     <testsuite name=PACKAGE tests= failures= errors= time=>
//       <testcase name=IMAGE classname="kestrune-upgrade-test" time=>
//         <failure message= type="FAIL">  or  <error message= type="ERROR">  (none for a pass)
//         <system-out>the image's section</system-out>
//       </testcase>
//       <system-err>why the run's result is an error</system-err>  (only then)
// Times are in seconds with three decimals; a report without times has no time attributes.
// Every text is made valid XML 1.0 (XmlText).
std::string JunitXml(const Report& report);

// `seconds` with three decimals.
std::string Seconds(double seconds);

}  // namespace report
