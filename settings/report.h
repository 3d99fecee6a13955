// "vestrano.cgi --check [FILE]": the settings in force, from the shell.
#pragma once

#include <string>

#include "settings.h"

// Prints each setting in force and where it came from (the build, or the
// file's line), a password never shown; exit status 0. A settings error is
// printed instead, with status 1. The file is path, else the one a request
// would read (VESTRANO_CONFIG, else the build's); with none, the build's.
// A room below may add its own line (the archive's health): false from it
// is status 1.
using ExtraReport = bool (*)(const Settings& settings, std::string& line);
int report_settings(const char* path, ExtraReport extra = nullptr);
