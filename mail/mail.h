// What one mail carries, as the form gave it: the record the message is
// composed from and the mail transaction works from.
#pragma once

#include <string>
#include <vector>

#include "form/multipart.h"

struct Mail {
    std::string requester;  // the requester identity, for HELO
    std::string from;       // FROM
    std::string to;         // TO, or the addresses of the alias it names
    // RCPT TO: every address the message goes to (the alias's, cc, bcc);
    // empty: the clean TO alone.
    std::vector<std::string> recipients;
    std::string cc;             // the Cc: line's addresses; empty: none
    std::string subject;        // SUBJECT
    std::string body;           // the body text: "name: value\n" per free field
    std::vector<Upload> files;  // attached after the text
};
