// The template copier: the input split at its first 0xFF byte into a
// template and a form query. The page starts with the nine-blank line and
// every line feed in it goes out after a CR.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\xff');
    const std::string raw = input.substr(0, split);
    const std::string query = split == std::string::npos ? "" : input.substr(split + 1);
    const std::string page = template_page(read_as_text(raw), query, {});
    if (page.compare(0, 11, "         \r\n") != 0) std::abort();
    for (std::size_t at = 0; (at = page.find('\n', at)) != std::string::npos; ++at)
        if (at == 0 || page[at - 1] != '\r') std::abort();
    if (query.empty() && page.size() > 11 + 2 * raw.size()) std::abort();
    return 0;
}
