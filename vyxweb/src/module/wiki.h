#pragma once
// The wiki: pages stored by category and page name, shown and edited in the templates of the user
// level, saved with a change copy on disk, and files of a category uploaded into and served from the
// wiki folder.

#include <string>
#include <string_view>
#include <vector>

#include "common/sysformat.h"
#include "core/request.h"

namespace vyx {

class TSession;

// Route "/wiki": "/wiki/show/<address>", "/wiki/edit/<address>" and "/wiki/file/<category>:<file>".
void HandleWiki(TRequestInfo& request, TResponseInfo& response, TSession* session);
// Action "wiki/savewiki".
void WikiSave(TRequestInfo& request, TResponseInfo& response, TSession* session);
// Action "wiki/file_upload": the uploaded files, contents and names at the same index.
void WikiFileUpload(TRequestInfo& request, TResponseInfo& response, TSession* session,
                    std::vector<std::string>& memStreams, std::vector<std::string>& fileNames);

// "<a href="/wiki/edit/<address>"<attributes>><caption></a>" with the address escaped.
std::string WikiEditLink(std::string_view address, std::string_view attributes, std::string_view caption);
// The edit page: the template with the page's source, category, page name, address, synonyms and the
// last change put in. `source` is the text as stored.
std::string FillWikiEditTemplate(std::string_view templateText, std::string_view address,
                                 std::string_view source, std::string_view synonyms,
                                 std::string_view lastChange);
// Mends addresses that older clients sent as UTF-8 read as Latin-1 ("Ã¶" for "ö", "Ã¼" for "ü").
std::string RepairPageName(std::string_view address);
// The stored source as the edit field shows it: the four references a save writes turned back into
// their characters and the line break a save appends removed, then HTML-escaped, so that opening and
// saving a page keeps its text.
std::string WikiEditSource(std::string_view stored);
// The name of a change copy: page name, save time "yyyy_mm_dd_hh_nn", "_", user, ".txt".
std::string WikiChangeCopyName(std::string_view pageName, TDateTime saveTime, std::string_view benutzer);

void RegisterWiki();

} // namespace vyx
