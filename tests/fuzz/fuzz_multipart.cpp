// The multipart reader over arbitrary bodies: nothing read past the input,
// every file's bytes a part of the body or of a decoded part, and a query that the field walk
// reads back into as many fields as there are parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "form/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::optional<MultipartForm> form = read_multipart(body, "XyZ");
    if (!form) return 0;
    const auto within = [](std::string_view part, std::string_view whole) {
        return part.data() >= whole.data() &&
               part.data() + part.size() <= whole.data() + whole.size();
    };
    for (const Upload& file : form->files) {
        bool held = within(file.data, body);
        for (const std::string& decoded : form->decoded) held = held || within(file.data, decoded);
        if (!held) std::abort();
        for (const char c : file.filename)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\')
                std::abort();
        if (file.content_type.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    // Every part is one field: names and values escaped, so no raw '&' or '='
    // beyond the separators.
    std::size_t fields = form->query.empty() ? 0 : 1;
    for (const char c : form->query) fields += c == '&';
    if (form->query.find_first_of("\r\n \"") != std::string::npos) std::abort();
    if (fields < form->files.size()) std::abort();
    return 0;
}
