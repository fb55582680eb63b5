// File status queries with errors worded the way this tool reports them.
#pragma once

#include <string>

#include "error.h"

// Succeeds when `path` exists, following symbolic links; a directory or any other kind of file
// counts. Fails with "stat <path>: <reason>".
Error StatFile(const std::string& path);
