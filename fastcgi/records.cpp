/*
 * Reads and writes FastCGI records, the framing between web server and responder. first_record
 * cuts one record off the front of the bytes, and append_record builds one for sending, with the
 * header from append_header and padding after the content. Name-value pairs are a second layer
 * inside the content, read by read_name_values. get_values_result joins both layers: it reads the
 * names asked for and answers in a record of the same form. What is read comes back as views, so
 * the bytes must outlive it.
 */
#include "fastcgi/records.h"

namespace {

constexpr std::size_t HEADER = 8;

// Where char is signed, a byte from 0x80 up would turn negative and spoil the shifts that build
// lengths and ids.
unsigned char byte(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

void append_header(std::string& out, unsigned char type, unsigned id, std::size_t length,
                   std::size_t padding) {
    // Numbers of two bytes go high byte first: a length of 300 is 0x012c, written as 0x01, 0x2c.
    const char header[HEADER] = {1,
                                 static_cast<char>(type),
                                 static_cast<char>(id >> 8 & 0xff),
                                 static_cast<char>(id & 0xff),
                                 static_cast<char>(length >> 8 & 0xff),
                                 static_cast<char>(length & 0xff),
                                 static_cast<char>(padding),
                                 0};
    out.append(header, HEADER);
}

// One length of a name-value pair, advancing at; false past the end.
bool read_length(std::string_view bytes, std::size_t& at, std::size_t& length) {
    if (at >= bytes.size()) return false;
    // A clear top bit means the length is this one byte, 0 to 127. A set one announces four bytes
    // with 31 bits of length: 0x80 0x00 0x01 0x2c is 300.
    if ((byte(bytes, at) & 0x80) == 0) {
        length = byte(bytes, at++);
        return true;
    }
    if (bytes.size() - at < 4) return false;
    length = static_cast<std::size_t>(byte(bytes, at) & 0x7f) << 24 |
             static_cast<std::size_t>(byte(bytes, at + 1)) << 16 |
             static_cast<std::size_t>(byte(bytes, at + 2)) << 8 | byte(bytes, at + 3);
    at += 4;
    return true;
}

// One byte holds a length up to 127; from 128 on, the top bit would be read as the start of the
// four-byte form.
void append_length(std::string& out, std::size_t length) {
    out.push_back(static_cast<char>(length));  // every name and value here is short
}

}  // namespace

std::optional<Record> first_record(std::string_view bytes, std::size_t& size) {
    if (bytes.size() < HEADER) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(byte(bytes, 4)) << 8 | byte(bytes, 5);
    // The padding counts towards size but is left out of content. size is set before the record is
    // known to be whole, so it means something to the caller only along with a record.
    size = HEADER + length + byte(bytes, 6);
    if (bytes.size() < size) return std::nullopt;
    Record found;
    found.version = byte(bytes, 0);
    found.type = byte(bytes, 1);
    found.id = static_cast<unsigned>(byte(bytes, 2)) << 8 | byte(bytes, 3);
    found.content = bytes.substr(HEADER, length);
    return found;
}

void append_record(std::string& out, unsigned char type, unsigned id, std::string_view content) {
    // Fills the record up to a multiple of 8: 13 bytes of content get 3, and 16 get none, where
    // the outer remainder turns 8 into 0. The content must fit the header's two length bytes,
    // 65535 at most.
    const std::size_t padding = (8 - content.size() % 8) % 8;
    append_header(out, type, id, content.size(), padding);
    out.append(content).append(padding, '\0');
}

void append_end_request(std::string& out, unsigned id, unsigned char protocol_status) {
    // The first four bytes are the application's exit status, here 0, and the fifth says how the
    // protocol ended the request.
    const char body[8] = {0, 0, 0, 0, static_cast<char>(protocol_status), 0, 0, 0};
    append_record(out, record::END_REQUEST, id, std::string_view(body, sizeof body));
}

bool read_name_values(std::string_view bytes, NameValues& pairs) {
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t name = 0;
        std::size_t value = 0;
        // Both lengths stand before the name and the value. On false, the pairs read so far remain
        // in pairs.
        if (!read_length(bytes, at, name) || !read_length(bytes, at, value)) return false;
        // Compared as the lengths stand, so that no sum of them can overflow.
        if (name > bytes.size() - at || value > bytes.size() - at - name) return false;
        pairs.emplace_back(bytes.substr(at, name), bytes.substr(at + name, value));
        at += name + value;
    }
    return true;
}

std::string get_values_result(std::string_view asked, long workers) {
    NameValues names;
    std::string content;
    if (read_name_values(asked, names)) {
        const std::string count = std::to_string(workers);
        for (const auto& pair : names) {
            const std::string_view name = pair.first;
            std::string_view value;
            // Names other than these three are left out of the answer. With 4 workers,
            // FCGI_MAX_CONNS adds 17 bytes: the lengths 14 and 1, the name and "4".
            if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS")
                value = count;
            else if (name == "FCGI_MPXS_CONNS")
                value = "0";
            else
                continue;
            append_length(content, name.size());
            append_length(content, value.size());
            content.append(name).append(value);
        }
    }
    std::string out;
    // Id 0 marks a record about the connection as a whole and not about one request. Pairs that
    // cannot be read give an answer with empty content.
    append_record(out, record::GET_VALUES_RESULT, 0, content);
    return out;
}
