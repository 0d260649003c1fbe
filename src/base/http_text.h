// The small text rules of HTTP/1.1 that the server's parts share: header names compared
// without regard to case, token lists, percent-decoding and the reason phrases.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::base::http {

// a == b, ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
// Whether s holds a carriage return or a line feed.
bool HasCRLF(std::string_view s);
// A space or a horizontal tab.
bool IsBlank(char c);
// s without the blanks at either end.
std::string_view TrimBlanks(std::string_view s);
// True when the comma-separated list holds token (compared without regard to case).
bool HasToken(std::string_view list, std::string_view token);
// The value of a hexadecimal digit, or -1 when c is none.
int HexDigit(char c);
// Decodes %XX escapes; a "%" that starts no valid escape is kept as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space);
// The reason phrase of a status code ("Status" for one without its own).
const char* Reason(int status);

}  // namespace tolvex::base::http
