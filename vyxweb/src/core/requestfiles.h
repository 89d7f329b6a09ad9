#pragma once
// The request-level file helpers: the file that answers a request path, and uploaded files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;

// The largest uploaded file (20 MiB).
constexpr size_t MaxUploadFileSize = 20971520;

// The absolute file for a request path: "/" picks the incident, start or login page; "/html/..." lies
// in html (in the user level's folder with a session), ".html" added; "/file/<token>" is the stored
// path of the token; "/public/..." lies in public. Any other path gives "". A path that leaves its
// folder raises "Datei nicht gefunden: " + the request path.
std::string ResolveDocumentPath(TRequestInfo& request, TSession* session);

// The page file of a GET of the request's document, as the page route finds and checks it:
// ResolveDocumentPath, the department check of the request, CheckFileAccess and CheckFileExists
// (raising as they do). A file that passed is kept for a second per program folder, document, login
// state and user level, so that the menu's many pages and a page asked for again cost no file-system
// checks; a path that "/" maps by the session's unit is looked up every time.
std::string CheckedPageFile(TRequestInfo& request, TSession* session);
// The file CheckedPageFile keeps (for a second) for the request without session, or false.
bool KeptPageFile(const TRequestInfo& request, std::string& file);
// Forgets the kept page files (the served pages were built anew).
void ForgetCheckedPageFiles();
// Counts the calls of ForgetCheckedPageFiles: what was derived from the served pages before a change
// of it is stale.
uint64_t CheckedPageFilesGeneration();

// The files of a "multipart/form-data" body in memory (one text per file, its decoded name at the
// same index); the plain fields join the request's parameters.
void ParseMultipartUpload(TRequestInfo& request, std::vector<std::string>& memStreams,
                          std::vector<std::string>& fileNames);
// The bare file name of an uploaded name; raises "Ungültiger Dateiname: " + the name as sent.
std::string SafeFileName(std::string_view name);
// Raises "Ungültige Dateiendung: " + the lower-cased extension unless the folder kind allows it.
void CheckUploadExtension(std::string_view fileName, std::string_view folder);
// A new empty file "vyxweb-upload-<32 hex><ext>" in the temporary folder, made exclusively with mode
// 0600; returns its path. Raises "Temporäre Datei konnte nicht angelegt werden: ..." on failure.
std::string TempUploadFileName(std::string_view uploadedName);

} // namespace vyx
