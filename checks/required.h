// The fields a site requires a form to fill in (the "required" setting).
#pragma once

#include <string_view>
#include <vector>

// The names of the list (';'-separated, in its order) that the query leaves
// out or fills with blanks only. A control field counts by its first field,
// as the mail uses it; any other by any field of that name, letter case
// aside.
std::vector<std::string_view> missing_fields(std::string_view required, std::string_view query);

// Whether the list names FROM, letter case aside.
bool requires_sender(std::string_view required);

// Whether the FROM looks like an address: local@domain, both parts there,
// one '@', no blanks, no '<' or '>'.
bool looks_like_address(std::string_view address);
