#pragma once
// The error page: html/error.htm of the program folder with the title and text of a status.

#include <string>
#include <string_view>

namespace vyx {

// The page's HTML; the message (HTML-escaped) replaces the fixed text when it is meant for the user,
// or, with `showDetails` (a developer's session in developer mode), when it is not empty.
// Never raises: a failure is logged and gives an empty text.
std::string BuildErrorPage(int status, const std::string& message, bool showDetails = false);
// The message begins with one of the phrases the user may see.
bool IsUserFacingError(std::string_view message);
// Title and fixed text of a status ("Fehler" and the general text for an unknown status).
void ErrorPageTexts(int status, std::string& title, std::string& text);

} // namespace vyx
