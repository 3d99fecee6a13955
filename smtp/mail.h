// What one mail carries, as the form gave it: the record the mail
// transaction works from.
#pragma once

#include <string>
#include <vector>

#include "form/multipart.h"

struct Mail {
    std::string username;       // the requester identity, for HELO
    std::string dequien;        // FROM
    std::string paraquien;      // TO
    std::string asunto;         // SUBJECT
    std::string texto;          // the body text: "name: value\n" per free field
    std::vector<Upload> files;  // attached after the text
};
