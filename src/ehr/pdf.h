// The note PDF: plain text in Helvetica 10 on US Letter pages, laid out byte for byte the same
// for the same title and text, so a stored document can be reproduced exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::ehr {

// The PDF 1.4 file showing the title (when not blank) and the text. Never fails: every input,
// empty or not valid UTF-8 included, gives a well-formed document of at least one page.
std::string renderNotePDF(std::string_view title, std::string_view text);

// The steps of renderNotePDF, exposed for tests.

// Lines of at most 92 input bytes: the wrapped title and a blank line, then each text line.
std::vector<std::string> layoutLines(std::string_view title, std::string_view text);
// One input line split at white space and filled greedily into lines of at most 92 bytes.
std::vector<std::string> wrap(std::string_view line);
// The whole file for pages of 1 to 52 lines each.
std::string assemblePDF(const std::vector<std::vector<std::string>>& pages);
// The text operators that show one page's lines.
std::string contentStream(const std::vector<std::string>& lines);
// The line as printable ASCII inside a PDF string: "(", ")" and "\" escaped, curly quotes
// straightened, common non-ASCII characters spelled in ASCII, everything else dropped.
std::string escapePDFText(std::string_view line);

}  // namespace tolvex::ehr
