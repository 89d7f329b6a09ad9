#pragma once
// Preprocessing of the page templates: the folders "templates" and "custom" become the served folder
// "html" (one subfolder per user level), resolving ACTION/NOACTION blocks (collected into
// rechte/actions.dat), the product placeholders, INC includes, TEMPLATE layouts with their slots and
// PRESQL tags. Also the copy list _copy.txt and the status-colour style sheet.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class Tvyxwebservice;

// What the product placeholders of preprocessing are replaced by.
struct TPreprocessSettings {
    std::string Produktversion; // {PRODUKTVERSION} ("&mdash;" when empty or "0.0.0.0")
    std::string Version;        // {APPVERSION}
    std::string AssetHash;      // {VERSION}
    std::string WikiDir;        // {WIKIDIR}
    // The folder that the paths below "html" are written to; empty: the program folder's "html".
    std::string HtmlFolder;
};

// The action rights that ACTION and NOACTION blocks declare: one section per user level, one key per
// action ("1" allowed, "0" refused). Sections and keys without regard to case; the last write wins.
class TActionRights {
public:
    // Raises "Ungültiger Action-Name: ..." for a name the rights file cannot hold.
    void SetActionRight(const std::string& level, const std::string& action, bool allowed);
    std::optional<bool> Get(std::string_view level, std::string_view action) const;
    // The INI text of rechte/actions.dat.
    std::string IniText() const;
    void Save(const std::string& path) const;

private:
    struct TSection {
        std::string Name;
        std::vector<std::pair<std::string, bool>> Keys;
    };
    std::vector<TSection> FSections;
};

class TPageProducer {
public:
    TPageProducer(TPreprocessSettings settings, TActionRights& rights);

    // The preprocessed text of one file. `levelSource` (a path below "html", or empty) gives the user
    // level; otherwise it is the first folder below "templates" or "custom" of the file name.
    // `layoutOverride` (or empty) replaces the layout of a TEMPLATE block.
    std::string ProcessTemplateFile(const std::string& fileName, const std::string& levelSource,
                                    const std::string& layoutOverride);
    // Preprocesses a folder tree (names beginning with "_" are skipped) into the target folder.
    void ProcessTemplateFolder(const std::string& source, const std::string& target, bool levelFromTarget,
                               const std::string& layoutOverride);
    // The entries of custom/_copy.txt, else templates/_copy.txt.
    void ProcessCopyList();

private:
    std::string ApplyTemplateTag(std::string text, const std::string& layoutOverride);
    void ProcessFile(const std::string& source, const std::string& target, const std::string& levelSource,
                     const std::string& layoutOverride, bool crlfLines);

    TPreprocessSettings FSettings;
    TActionRights& FRights;
    std::vector<std::pair<std::string, std::string>> FChain; // (full path, name) of the files in work
};

// One line of _copy.txt: "[@]Source=Destination".
struct TCopyEntry {
    std::string Source;
    std::string Destination;
    bool IsFile = false;
    bool ActionsForTargetRole = false;
};
TCopyEntry ParseCopyEntry(const std::string& line);

// Files with these extensions are preprocessed; all others are copied byte for byte.
bool IsPreprocessedFile(std::string_view fileName);
// A text file: UTF-8 (a byte-order mark dropped), or Windows-1252 when it is not valid UTF-8.
std::string ReadTemplateText(const std::string& path);
// The same text from a cache keyed by the file's identity, size and modification time (a changed or
// replaced file is read again).
std::shared_ptr<const std::string> CachedTemplateText(const std::string& path);
struct TCompiledPage;
// A served page's text and what its rendering per request has to do.
struct TTemplateText {
    std::string Text;
    // No placeholder, SQL, IF or FILE tag (nor an inner one): the rendering leaves the text as it is
    // but for the menu.
    bool Plain = false;
    // The page as the rendering walks it (CompilePage); none: the passes run over the whole text.
    std::shared_ptr<const TCompiledPage> Compiled;
};
// The text of CachedTemplateText with its kind.
std::shared_ptr<const TTemplateText> CachedTemplate(const std::string& path);

// A colour option value (a colour name such as "clRed", or an integer holding blue, green and red) as
// "#rrggbb"; nothing when it does not convert.
std::optional<std::string> ColorValueToCss(std::string_view value);
// Writes public/css/global/statusfarben.css from the colour options.
void WriteStatusColorsCss();

// The preprocessing run of the service start (atStart: logs "Ordner \"html\" geleert") and of the
// developer rebuild: empties rechte/actions.dat and html, writes the status colours, refreshes the asset
// hash, processes the copy list, then templates and custom into html, and writes the action rights.
// The developer rebuild builds into the sibling folder "html.neu" and a new actions.dat and swaps both
// in by rename once all succeeded: a failing rebuild leaves the served pages and rights as they were.
void PreprocessTemplates(Tvyxwebservice& service, bool atStart);

class TTemplateRechte;

// Start step 19: the template preprocessing; `rechte` answers what the templates ask of the rights code
// (file tokens, the admin level, the written action rights).
void RegisterTemplates(Tvyxwebservice& service, const TTemplateRechte& rechte);

} // namespace vyx
