// Where the form comes from: QUERY_STRING, or for a POST the body (on
// standard input for a CGI), urlencoded or multipart/form-data.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form/body.h"
#include "form/multipart.h"
#include "request/environment.h"

enum class FormOutcome {
    none,        // no form query: a method other than POST without QUERY_STRING
    read,        // the form is in query (and files)
    too_large,   // over the largest form; its body was read and thrown away
    unreadable,  // multipart that is not valid
    cut,         // a body that ended before CONTENT_LENGTH: nothing of it is used
    not_a_form,  // a body of another kind (application/json)
};

struct Form {
    std::string query;               // the form query, once read
    std::string body;                // a multipart body as read: the files' bytes
    std::vector<Upload> files;       // views into body, or into decoded
    std::list<std::string> decoded;  // the parts that came encoded, decoded
};

// The POST body: content_length bytes, never more; none, after reading and
// throwing away all of them, when that is more than max_form.
std::optional<std::string> read_body(BodySource input, long content_length, std::size_t max_form);

// An urlencoded body read as text: CRs dropped, the text ending after the
// first line feed, at a Ctrl-Z or at a NUL.
std::string body_as_text(std::string raw);

// Reads the form of the request into the form (kept by the caller, since
// the files point into its body).
FormOutcome read_form(const RequestEnvironment& environment, BodySource input, std::size_t max_form,
                      Form& form);
