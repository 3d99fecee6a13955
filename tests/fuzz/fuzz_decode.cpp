// The decoder and the lookup: nothing read past the input, a decoded text
// never longer than its input and never holding a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "form/decode.h"
#include "form/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string decoded = url_decode(input);
    if (decoded.size() > size || decoded.find('\0') != std::string::npos) std::abort();
    const ControlFields fields = control_fields(input);
    for (const std::string* value : {&fields.server, &fields.from, &fields.to, &fields.subject})
        if (value->size() > size || value->find('\0') != std::string::npos) std::abort();
    return 0;
}
