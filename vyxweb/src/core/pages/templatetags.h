#pragma once
// Template tags: HTML-like tags with attributes (<SQL query="...">row</SQL>) and blocks in braces
// ({TEMPLATE}...{/TEMPLATE}), found by regular expression, and the two tag passes of every page
// request: IF (keep or drop a piece of the page) and FILE (links to the documents of a folder).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct THTMLTag {
    std::string Name;                              // as written in the text
    std::string Content;                           // between opening and closing tag
    std::string HTML;                              // the whole tag
    std::map<std::string, std::string> Attributes; // lower-case name -> decoded value
    // Offsets in the searched text: the whole tag, its attribute text and its content.
    size_t Pos = 0;
    size_t AttrPos = 0, AttrLen = 0;
    size_t ContentPos = 0;

    bool HasAttribute(std::string_view name) const;
    std::string Attribute(std::string_view name) const; // empty when absent
};

struct TCustomTag {
    std::string Name;
    std::string Content;
    std::string HTML; // from "{" to "}"
    size_t Pos = 0;
};

// Tags of that name (put into the pattern unchanged, so it may be a pattern itself), in text order,
// without regard to case. The same attribute twice in one tag raises.
std::vector<THTMLTag> FindHTMLTags(std::string_view text, std::string_view tagName);
// Blocks "{NAME}content{/NAME}" whose name matches the pattern, in text order, without regard to case.
std::vector<TCustomTag> FindCustomTags(std::string_view text, std::string_view namePattern);

// The attributes of an attribute text: name="value" or name='value'; names lower-cased, values with
// their character references decoded.
std::map<std::string, std::string> ParseTagAttributes(std::string_view attributeText);
// Named and numeric HTML character references to UTF-8 (unknown references stay as written).
std::string DecodeHTMLEntities(std::string_view text);
// Appends the text with "%" and "{" as the references "&#37;" and "&#123;": a value in the page stays
// text and never becomes a placeholder or block of a later pass ({#name}, %FIELD%, {TEMPLATE}).
void AppendPlaceholderSafe(std::string& out, std::string_view text);

// <IF value1="..." value2="..." operator="...">content</IF>; nested as <innerif>, <innerinnerif> ...
void ProcessIfTags(std::string& text);
// One pass of ProcessIfTags: the IF tags of the text (not the nested ones) evaluated and replaced.
void ProcessIfPass(std::string& text);
// The text holds a nested IF tag, for which ProcessIfTags renames "innerif" to "if" and passes again.
bool HasNestedIfTag(std::string_view text);
// <FILE path="...">row with %FILE_LINK% and %FILE_CAPTION%</FILE>
void ProcessFileTags(std::string& text);

// Attribute that the page rendering puts into a FILE tag whose path takes request or session values:
// the folder the path must stay in.
inline constexpr const char* FileTagFolderAttribute = "vyx-filebase";

// The folders a FILE tag whose path has no folder of its own (path="%PFAD%") may list: the wiki folder
// and those of [Dateilinks] Ordner; a value outside them lists nothing.
void SetFileTagFolders(std::vector<std::string> folders);
// A further source of such folders, asked at each check (for folders that follow settings, such as those
// of message attachments).
using TFileTagFolderSource = std::function<std::vector<std::string>()>;
void AddFileTagFolderSource(TFileTagFolderSource source);

// Position of `what` in `text` at or after `from` without regard to ASCII case, or npos.
size_t FindText(std::string_view text, std::string_view what, size_t from = 0);
// Every occurrence of `what` (without regard to ASCII case) replaced by `with`.
std::string ReplaceText(std::string_view text, std::string_view what, std::string_view with);

// Replaces the first occurrence of `what` found at or after `from` (else the first one in the text) by
// `with`; returns the offset behind the inserted text, or npos when `what` does not occur.
size_t ReplaceFirstOccurrence(std::string& text, std::string_view what, std::string_view with, size_t from,
                              bool ignoreCase);

// The text with each of the tags found in it (in text order, not overlapping) replaced in its place by
// what `write` appends for it; one pass over the text.
std::string ReplaceTagsInPlace(std::string_view text, const std::vector<THTMLTag>& tags,
                               const std::function<void(const THTMLTag& tag, std::string& out)>& write);

} // namespace vyx
