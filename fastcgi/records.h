// FastCGI records as they travel between the web server and the responder:
// an eight-byte header (version 1, type, request id, content length,
// padding length), the content, the padding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record {

constexpr unsigned char BEGIN_REQUEST = 1;
constexpr unsigned char ABORT_REQUEST = 2;
constexpr unsigned char END_REQUEST = 3;
constexpr unsigned char PARAMS = 4;
constexpr unsigned char STDIN = 5;
constexpr unsigned char STDOUT = 6;
constexpr unsigned char STDERR = 7;
constexpr unsigned char GET_VALUES = 9;
constexpr unsigned char GET_VALUES_RESULT = 10;
constexpr unsigned char UNKNOWN_TYPE = 11;

// The roles of BEGIN_REQUEST, and the flag that keeps the connection.
constexpr unsigned RESPONDER = 1;
constexpr unsigned char KEEP_CONN = 1;

// The protocol status of END_REQUEST.
constexpr unsigned char REQUEST_COMPLETE = 0;
constexpr unsigned char CANT_MPX_CONN = 1;
constexpr unsigned char UNKNOWN_ROLE = 3;

// The largest content one record holds.
constexpr std::size_t MOST_CONTENT = 65535;

}  // namespace record

struct Record {
    unsigned char version = 0;
    unsigned char type = 0;
    unsigned id = 0;           // 0: a management record
    std::string_view content;  // into the bytes it was read from
};

// The record the bytes begin with, and in size its length with padding;
// none while the bytes hold only part of it.
std::optional<Record> first_record(std::string_view bytes, std::size_t& size);

// One record, its content padded to a multiple of eight bytes.
void append_record(std::string& out, unsigned char type, unsigned id, std::string_view content);

// FCGI_END_REQUEST with an application status of 0.
void append_end_request(std::string& out, unsigned id, unsigned char protocol_status);

using NameValues = std::vector<std::pair<std::string_view, std::string_view>>;

// The name-value pairs of a PARAMS stream or of GET_VALUES, each length in
// one byte or, with its high bit set, four; false when one runs past the
// bytes.
bool read_name_values(std::string_view bytes, NameValues& pairs);

// The answer to GET_VALUES: the values asked for that the responder knows
// (FCGI_MAX_CONNS and FCGI_MAX_REQS: the pool's workers; FCGI_MPXS_CONNS: 0).
std::string get_values_result(std::string_view asked, long workers);
