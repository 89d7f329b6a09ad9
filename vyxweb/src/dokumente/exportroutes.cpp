/*
 * Sends one incident as a file download and turns uploaded files into new incidents; the last
 * function registers both with the server, next to the handlers for /json and /custom. An export
 * passes its checks one after the other and sets the download headers only once the document is
 * complete. An import checks all names first, then takes each file through a temporary copy and
 * hands its bytes to the IEF or the XML reader, chosen by the ending of the name.
 */
#include "dokumente/exportroutes.h"

#include <cerrno>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/actions.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/requestfiles.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/session.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "dokumente/customendpoints.h"
#include "dokumente/einsatzxml.h"
#include "dokumente/ief.h"
#include "dokumente/jsonexport.h"
#include "dokumente/xmlwerte.h"

namespace vyx {

namespace {
// The user level's pages hold an incident folder.
bool HasEinsatzFolder(const TSession* session) {
    std::string level = LoginContext(session).Userlevel;
    // The level becomes part of a path in the next step, so a value that is no level folder name
    // has to end here.
    if (!IsLevelFolderName(level)) return false;
    std::string found = FindBelowNoCase(ProgramFolder() + "html", level + "/einsatz");
    return !found.empty() && DirectoryExists(found);
}

// An uploaded file's temporary copy, removed on every path.
class TTempCopy {
public:
    // Only works out the path. The import creates the file, and the destructor also clears away
    // one that was written halfway.
    explicit TTempCopy(const std::string& name) : FPath(TempUploadFileName(name)) {}
    ~TTempCopy() { DeleteFileIfExists(FPath); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// The name's checks of the upload helpers, answered as bad input.
std::string CheckedImportName(const std::string& uploaded) {
    try {
        std::string name = SafeFileName(uploaded);
        CheckUploadExtension(name, "einsatzimport");
        return name;
    } catch (const TVYXError&) {
        // Keeps the code and status the error already carries; the handler below would replace
        // them with 6 and 400.
        throw;
    } catch (const std::exception& e) {
        throw TVYXError(e.what(), 6, 400);
    }
}
} // namespace

void HandleEinsatzExport(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "POST")) throw TRefusal("Ungültiger Aufruf: Falsche Request Methode");
    if (GetLoginState(session) != 1) Refuse("Keine Berechtigung: Nutzer nicht eingeloggt");
    // This case is answered directly with an empty 403, while the other refusals here are raised.
    if (!HasEinsatzFolder(session)) {
        response.ResponseNo = 403;
        response.ContentType = "text/plain; charset=utf-8";
        response.ContentText.clear();
        return;
    }
    access::CheckAbteilungRequest(session, request);
    // Text that is no number gives no value, so a missing and a malformed number end in the same
    // refusal.
    auto enr = TryStrToInt(Trim(GetRequestParam("einsatznummer", request)));
    if (!enr) Refuse("Keine Berechtigung: Einsatznummer fehlt oder ist ungültig");
    const std::string format = GetRequestParam("format", request);
    if (format.empty()) Refuse("Keine Berechtigung: Format fehlt");
    if (SameText(format, "xml")) {
        // The document is built before the response is touched, so an export that raises leaves no
        // download headers behind.
        std::string body = ExportEinsatzXML(*enr);
        response.ContentType = "text/xml";
        response.SetCustomHeader("Content-Disposition", "attachment; filename=\"vyx.xml\"");
        response.ContentText = std::move(body);
    } else if (SameText(format, "ief")) {
        std::string body;
        {
            // The inner block gives the connection back before the response is filled.
            auto conn = GetDBConnection();
            body = IEFExport(*conn, *enr);
        }
        response.ContentType = "text/json";
        response.CharSet = "utf-8";
        response.SetCustomHeader("Content-Disposition", "attachment; filename=\"vyx.json\"");
        response.ContentText = std::move(body);
    } else {
        throw TRefusal("Ungültiger Aufruf: Unbekanntes Format");
    }
}

void EinsatzImport(TRequestInfo& request, TResponseInfo& response, TSession* session,
                   std::vector<std::string>& memStreams, std::vector<std::string>& fileNames) {
    (void)request;
    (void)response;
    (void)session;
    // Name and content belong together by index, so lists of different length cannot be matched.
    if (memStreams.size() != fileNames.size())
        throw std::runtime_error("Interner Fehler: AMemStreams und AFileNames nicht initialisiert oder "
                                 "unterschiedliche Anzahl an Elementen");
    // every name is checked before the first file is read
    std::vector<std::string> names;
    names.reserve(fileNames.size());
    for (const auto& n : fileNames) names.push_back(CheckedImportName(n));
    for (size_t i = 0; i < names.size(); ++i) {
        // The copy lives for one pass of the loop and is gone before the next file is written.
        TTempCopy copy(names[i]);
        if (!WriteFileBytes(copy.Path(), memStreams[i], 0600))
            RaiseWriteFailure("Temporäre Datei konnte nicht geschrieben werden: " + copy.Path(), errno);
        std::string bytes;
        if (!ReadFileBytes(copy.Path(), bytes))
            throw std::runtime_error("Temporäre Datei konnte nicht gelesen werden: " + copy.Path());
        // The ending of the checked name picks the reader; a name with neither ending is passed
        // over without a message.
        if (EndsText(".json", names[i])) {
            LogDebug("IEF gefunden!");
            std::vector<std::string> telegrams;
            {
                auto conn = GetDBConnection();
                IEFImport(*conn, bytes, telegrams);
            }
            LogDebug("IEF vollständig gelesen!");
            // Reached only when the IEF import did not raise, and after its connection was given
            // back.
            for (const auto& t : telegrams) sendtelegramm(t);
        } else if (EndsText(".xml", names[i])) {
            // This overload runs its own transaction and sends its own telegrams, so no list is
            // needed here. Incidents created from earlier XML files stay when a later file raises.
            ImportEinsatzXML(DecodeTextFileBytes(bytes));
        }
    }
}

void RegisterEinsatzExport(Tvyxwebservice& service) {
    (void)service;
    RegisterRoute({"einsatzexport", PathStarts("/einsatzexport"), HandleEinsatzExport});
    RegisterUploadAction("einsatzimport", EinsatzImport);
    RegisterRoute({"json", PathStarts("/json"), HandleJsonExport});
    RegisterRoute({"custom", PathStarts("/custom"), HandleCustomEndpoint});
}

} // namespace vyx
