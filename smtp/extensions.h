// What an ESMTP server offers in its EHLO reply (RFC 5321 4.1.1.1): the
// keywords after the first line, letter case aside.
#pragma once

#include <string>
#include <string_view>

struct Extensions {
    bool starttls = false;
    bool eight_bit_mime = false;
    bool auth_plain = false;
    bool auth_login = false;
    bool auth_xoauth2 = false;
    bool auth_oauthbearer = false;
    bool pipelining = false;  // RFC 2920: commands sent as one group
    bool chunking = false;    // RFC 3030: BDAT
};

// The extensions of a whole EHLO reply ("250-host\r\n250-STARTTLS\r\n...").
Extensions ehlo_extensions(std::string_view reply);

// The argument of "AUTH PLAIN": base64 of NUL, user, NUL, password (RFC 4616).
std::string auth_plain(std::string_view user, std::string_view password);

// The initial response of "AUTH XOAUTH2" (Google's and Microsoft's):
// base64 of "user=USER^Aauth=Bearer TOKEN^A^A".
std::string auth_xoauth2(std::string_view user, std::string_view token);

// The initial response of "AUTH OAUTHBEARER" (RFC 7628): base64 of the GS2
// header naming the user, then "^Aauth=Bearer TOKEN^A^A".
std::string auth_oauthbearer(std::string_view user, std::string_view token);

// A text as one line of base64: what AUTH LOGIN sends for the user and the
// password.
std::string base64_line(std::string_view text);
