#pragma once
// HTML to PDF: litehtml laid out by our own cairo and pango container onto a cairo PDF surface. A4
// pages (portrait: layout 695 x 1000, landscape: 985 x 640, in canvas units of 1/96 inch) drawn at
// (50, 50); page breaks never cut a table row, a line or a picture; table heads repeat on every page
// of their table; each page carries "Seite i / n" and "Erstellt: <date> <hh:nn>".
// Used by the report route, the casualty collection points and the wiki.

#include <string>

namespace vyx {

// Appends the PDF of the HTML text to `stream` and returns true. A failure is logged at level 3 as
// "Fehler HTML2PDF: <message>", leaves the stream unchanged and returns false; nothing is raised.
// Holds the service module's ReportMutex while it renders.
bool RenderHtmlToPdf(std::string& stream, const std::string& html, bool landscape);

// The picture loader of the renderer: a source holding "wikifile" is a file of the wiki folder, any
// other source a file below the program folder's public or html folder (a relative source is taken
// below the program folder) or the wiki folder; "data:" sources carry their picture. URLs are never
// fetched. A refusal or missing file is logged at level 3 as "Fehler bei Imagerequest. (<reason>)" and
// gives false.
bool htmlvImageRequest(const std::string& source, std::string& picture);

} // namespace vyx
