// Unicode's simple case folding, so that a word the owner blocks is found in
// any letter case of any script: "КАЗИНО" as "казино", "CAFÉ" as "café".
#pragma once

#include <string>
#include <string_view>

// The UTF-8 text with each character case-folded (CaseFolding.txt's C and
// S mappings); a byte of no valid sequence is kept as it is.
std::string case_folded(std::string_view text);
