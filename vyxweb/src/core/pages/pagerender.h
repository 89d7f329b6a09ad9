#pragma once
// Rendering of a preprocessed page per request: request placeholders {$name} (sanitised), session
// placeholders {#name} (sanitised the same way), "{ADMINRECHTE}", SQL tags, IF tags and FILE tags.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;
class TSqlTagValues;

// The finished HTML of a page of the folder "html" (the file path as the page route resolved it).
std::string RenderPage(const std::string& file, const TRequestInfo& request, TSession* session);
// The page of the file has no request markup: without a session it goes out as its template stands
// (the menu of no session is empty).
bool PageIsPlain(const std::string& file);

// A page split once into what the rendering of a request walks: literal text, placeholders and the
// regions of SQL, IF and FILE tags (the tag passes run over these regions only). Rendering the
// compiled page gives the bytes the passes over the whole text give.
struct TPageSegment {
    enum TKind { Literal, Request, Session, Admin, Menu, Tags };
    TKind Kind = Literal;
    std::string Text; // the literal text, the placeholder as written, or the tag region
    std::string Name; // a placeholder's name in lower case
};
struct TCompiledPage {
    std::vector<TPageSegment> Segments;
    size_t Regions = 0;    // segments of kind Tags
    bool Admin = false;    // "{ADMINRECHTE}" somewhere in the page
    bool Sessions = false; // a session placeholder outside the tag regions
};
// None when the page's markup is not split safely (tags that overlap or are left open, a placeholder
// that a replacement could complete); such a page takes the passes over its whole text.
std::shared_ptr<const TCompiledPage> CompilePage(const std::string& text);
std::string RenderCompiledPage(const TCompiledPage& page, const TRequestInfo& request, TSession* session);
// The passes over the whole text of a page (a page that is not compiled).
std::string RenderTemplateText(const std::string& text, const TRequestInfo& request, TSession* session);

std::string ReplaceRequestPlaceholders(const std::string& text, const TRequestInfo& request);
// No session leaves the text unchanged.
std::string ReplaceSessionPlaceholders(const std::string& text, const TSession* session);
// With a prefix: "{" prefix name "}" with blanks allowed inside the braces, without regard to case;
// without one: "{name}". Entries in list order; a placeholder without entry stays.
std::string ReplacePlaceholders(const std::string& text, const std::vector<TNameValue>& list,
                                std::string_view prefix, bool sanitise);
// A request or session value as a page receives it: "<" and ">" removed, quotes as references; for
// "einsatznummer" and names ending in "id" a value that is no 32-bit integer becomes empty; "%" and "{"
// as references, so that the value is no placeholder of a later pass.
std::string SanitisePlaceholderValue(std::string_view name, std::string_view value);
// Every "\" doubled and every "$" written "\$".
std::string EscapeRegexReplacement(std::string_view text);

// Request and session placeholders inside the attributes of SQL tags become markers bound as
// parameters (so no value of the request or the session becomes SQL text).
std::string BindPlaceholdersInSqlTags(const std::string& text, const TRequestInfo* request,
                                      const TSession* session, TSqlTagValues& values);
// FILE tags whose path takes request or session values or row fields (%NAME%) get the folder their
// path must stay in (a tag that already has one keeps it).
std::string MarkFileTagFolders(const std::string& text);

// The admin level of a session's user for "{ADMINRECHTE}", asked of the rights the templates were given
// (TTemplateRechte); without them, and when the lookup fails, 0.
int PageAdminRechte(const TSession* session);

} // namespace vyx
