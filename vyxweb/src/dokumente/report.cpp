/*
 * Turns a report request into a PDF response. After the login check, a name either goes on to one
 * of the two communication plans or selects a template text, taken from a file of the user level's
 * folder or from a row of `protokolle`. That text is expanded against the database and handed to
 * the PDF renderer, and the response body is set only once rendering has succeeded. Refusals leave
 * as status 403 or as exceptions.
 */
#include "dokumente/report.h"

#include <mutex>
#include <stdexcept>

#include "auth/rechte.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/pathcheck.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "dokumente/html2pdf.h"
#include "dokumente/kommplan.h"
#include "dokumente/kommplanv2.h"
#include "dokumente/reportvorlage.h"

namespace vyx {

namespace {

// The user level's folder "html/<userlevel>/einsatz/" exists.
bool HasEinsatzFolder(const std::string& userlevel) {
    // The name is checked before it becomes part of a path.
    if (!IsValidUserlevelName(userlevel)) return false;
    std::string folder = FindBelowNoCase(ProgramFolder(), "html/" + userlevel + "/einsatz");
    return !folder.empty() && DirectoryExists(folder);
}

// Checks the path twice: as normalised text before the lookup and as the file found after it.
// "lage" and "lage.txt" name the same file.
std::string ReadFileTemplate(const std::string& name, const std::string& userlevel) {
    if (!IsValidUserlevelName(userlevel)) throw TRefusal("Ungültiger Name", 400);
    std::string rel = SlashPath(name);
    if (!EndsText(".txt", rel)) rel += ".txt";
    const std::string base = ProgramFolder() + "html/" + userlevel;
    const std::string full = NormalizePath(base + "/" + rel);
    // The slash after the base keeps the prefix test for level "ab" from accepting "html/abc". It
    // also ensures that the substr below starts inside the text.
    if (!StartsStr(base + "/", full) || !LiesInside(full, base)) throw TRefusal("Ungültiger Name", 400);
    // HandleReport passes the name in lower case, so the file has to be found without regard to
    // case.
    const std::string file = FindBelowNoCase(base, full.substr(base.size() + 1));
    if (file.empty() || !FileExists(file)) throw TRefusal("Report " + name + " nicht vorhanden!", 404);
    // Links resolved, the file must still lie in the user level's folder.
    if (!LiesInside(file, base)) throw TRefusal("Ungültiger Name", 400);
    return ReadTextFile(file);
}

} // namespace

void HandleReport(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!StartsStr("/report", request.Document))
        throw std::runtime_error("Report Handler wurde fälschlicherweise aufgerufen");
    // Has to come first, since the session is dereferenced further down without a null check.
    if (GetLoginState(session) != 1) {
        response.ResponseNo = 403;
        return;
    }
    // "/report/VYX/Lage" becomes "vyx/lage"; the comparisons below rely on the lower case.
    const std::string name = LowerCase(ReplaceFirstText(request.Document, "/report/", ""));
    const std::string userlevel = session->Context().Userlevel;
    if (name == "kommplan") {
        if (!HasEinsatzFolder(userlevel)) {
            response.ResponseNo = 403;
            return;
        }
        ErzeugeKommPlan(GetRequestParam("einsatznummer", request), OrganisationName(), response);
        return;
    }
    if (name == "kommplanv2") {
        if (!HasEinsatzFolder(userlevel)) {
            response.ResponseNo = 403;
            return;
        }
        HandleKommPlanV2(request, response);
        return;
    }
    const std::string lageid = GetRequestParam("lageid", request);
    if (!lageid.empty()) {
        const auto id = TryStrToInt(lageid);
        if (!id) throw TRefusal("Ungültiger Aufruf: Lage-ID nicht korrekt");
        // The result is not used, so this check can stop the request only by throwing.
        CheckLageFunktion(session, *id);
    }
    // Stays empty without a running service. Otherwise it is held to the end of the function,
    // rendering included, and being declared before the connection it is released after it.
    std::unique_lock<std::recursive_mutex> lock;
    if (vyxwebservice) lock = std::unique_lock<std::recursive_mutex>(vyxwebservice->ReportMutex);
    auto conn = GetDBConnection();
    std::string text;
    bool quer = false;
    if (StartsText("vyx/", name)) {
        if (!HasEinsatzFolder(userlevel)) {
            response.ResponseNo = 403;
            return;
        }
        const std::string rest = name.substr(4);
        TQuery q(*conn, "SELECT PROTOKOLL, QUER FROM protokolle WHERE NAME = :NAME AND TYP = 'HTML' AND "
                        "SHOWINVYXWEB = 1");
        q.ParamByName("NAME").SetString(rest);
        q.Open();
        if (q.Eof()) throw TRefusal("Report " + rest + " nicht vorhanden!", 404);
        text = q.FieldByName("PROTOKOLL").AsString();
        quer = q.FieldByName("QUER").AsString() == "1";
    } else {
        text = ReadFileTemplate(name, userlevel);
    }
    text = ExpandReportTemplate(text, *conn, request, session);
    response.ContentType = "application/pdf";
    // The parameter can switch landscape on but cannot switch off what the row's QUER column has
    // set.
    if (!quer && GetRequestParam("quer", request) == "1") quer = true;
    std::string pdf;
    // The renderer logged the cause ("Fehler HTML2PDF: ..."); an empty document is never sent.
    if (!RenderHtmlToPdf(pdf, text, quer))
        throw TVYXError("Das PDF-Dokument konnte nicht erzeugt werden", 7, 500);
    response.ContentText = std::move(pdf);
}

void RegisterDokumente(Tvyxwebservice&) {
    RegisterRoute({"report", PathStarts("/report"), HandleReport});
}

} // namespace vyx
