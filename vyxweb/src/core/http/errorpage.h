#pragma once
// The error page: html/error.htm of the program folder with the title and text of a status.

#include <string>
#include <string_view>

namespace vyx {

// The page's HTML; with `showDetails` (a refusal, or a developer's session in developer mode) the
// message (HTML-escaped) replaces the fixed text when it is not empty.
// Never raises: a failure is logged and gives an empty text.
std::string BuildErrorPage(int status, const std::string& message, bool showDetails = false);
// Title and fixed text of a status ("Fehler" and the general text for an unknown status).
void ErrorPageTexts(int status, std::string& title, std::string& text);

} // namespace vyx
