// The settings file: "name = value" lines that replace the build's settings
// for each request, so that one installed program serves several sites.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "settings.h"
#include "settings/check.h"

// For each setting, the file's line that gave it; 0: the build's.
using SettingLines = std::array<int, SETTING_NAMES.size()>;

// The named setting when it is text (all but debug and the numbers);
// nullptr for the others.
std::string_view Settings::*text_setting(std::string_view name);

// Reads the text of a settings file into settings, which then point into
// it. Blank lines and lines whose first non-blank is '#' are ignored; the
// blanks around a name and its value are no part of them. "" when every
// line is good, else "WHERE:N: " and why.
std::string parse_settings(std::string_view text, std::string_view where, Settings& settings,
                           SettingLines& lines);

// Reads the file in one read into storage, then parses it. A file that
// holds a password must not be open to others. "" or "PATH[:N]: " and why.
std::string load_settings(const char* path, std::string& storage, Settings& settings,
                          SettingLines& lines);

// The file the web server names (VESTRANO_CONFIG, when set and not empty),
// else the build's; nullptr when there is none.
const char* settings_path(const char* named);
