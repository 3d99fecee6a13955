// The content transfer encodings a form part may carry (RFC 2045 6; RFC 7578
// 4.7 deprecates them, yet old clients still send them): a part is mailed
// as the bytes it stands for, never still encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class TransferEncoding { identity, base64, quoted_printable };

// The encoding a Content-Transfer-Encoding value names, letter case aside:
// "7bit", "8bit" and "binary" are the bytes as they are; none for any other
// value, which nothing here can undo.
std::optional<TransferEncoding> transfer_encoding_named(std::string_view value);

// The bytes of base64 text (RFC 4648 4): blanks and line ends between the
// characters are skipped; none for any other character, a group cut short
// or padding in the middle.
std::optional<std::string> base64_decoded(std::string_view text);

// The bytes of quoted-printable text (RFC 2045 6.7): "=XX" a byte (either
// letter case), a '=' at a line's end a soft line break, the blanks at a
// line's end dropped, line ends kept; none for a '=' followed by anything
// else.
std::optional<std::string> quoted_printable_decoded(std::string_view text);
