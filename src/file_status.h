// File status queries with errors worded the way this tool reports them.
#pragma once

#include <string>

#include "error.h"

// The reason for system error number `err`, in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Succeeds when `path` exists, following symbolic links; a directory or any other kind of file
// counts. Fails with "stat <path>: <reason>".
Error StatFile(const std::string& path);
