// Where the form comes from: QUERY_STRING, or for a POST the body on
// standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The POST form query from the input: at most contleng characters (4095 at
// most), read as text, ending after the first line feed. The rest of the
// body, up to contleng bytes in all, is read and thrown away.
std::string read_post_query(int input_fd, long contleng);

// The form query of the request: the POST body for the method POST (letter
// case aside), else QUERY_STRING; none when that is absent.
std::optional<std::string> form_query(std::string_view metodo, char* const* envp, int input_fd);
