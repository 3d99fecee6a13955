// The decoder and the lookup: nothing read past the input, a decoded text
// never longer than its input and never holding a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "form/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string decoded = quitar(input);
    if (decoded.size() > size || decoded.find('\0') != std::string::npos) std::abort();
    for (const char* key : {"SERVER=", "FROM=", "TO=", "SUBJECT="}) {
        const std::string value = variable(input, key);
        if (value.size() > size || value.find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
