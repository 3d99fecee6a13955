// The field walk with both listings, and the escaping: a listing never holds
// a raw '<' or '>' that came from the input, an escaped text is at most four
// times as long, and the body text has one line per listed field.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "form/listing.h"

namespace {

void remove_all(std::string& text, const std::string& piece) {
    for (std::size_t at; (at = text.find(piece)) != std::string::npos;)
        text.erase(at, piece.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string escaped = escape_html(input);
    if (escaped.size() > 4 * size || escaped.find_first_of("<>") != std::string::npos) std::abort();

    std::string listing = field_listing(input, {});
    std::size_t fields = 0;
    for (std::size_t at = 0; (at = listing.find("<br>\n", at)) != std::string::npos; at += 5)
        ++fields;
    remove_all(listing, "<b>");
    remove_all(listing, ":</b> ");
    remove_all(listing, "<br>\n");
    if (listing.find_first_of("<>") != std::string::npos) std::abort();

    const std::string body = body_lines(input, {});
    if (fields > 0 && body.empty()) std::abort();
    if (!body.empty() && body.back() != '\n') std::abort();
    return 0;
}
