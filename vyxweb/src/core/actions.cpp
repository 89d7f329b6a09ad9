#include "core/actions.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "common/textutil.h"
#include "core/access.h"
#include "core/requestfiles.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/session.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// The names of the action table, by group; the exact names first.
const char* const kExactNames[] = {"abmelden",  "einsatzimport", "2fa_verify",
                                   "2fa_setup", "2fa_cansetup",  "usersettings/save"};

struct TGroup {
    const char* Prefix;
    std::vector<const char*> Names;
};

const std::vector<TGroup>& Groups() {
    static const std::vector<TGroup> groups = {
        {"einsatzmittel",
         {"einsatzmittel/setstatus", "einsatzmittel/editeinsatzmittel", "einsatzmittel/setempos"}},
        {"drohnen",
         {"drohnen/savemission", "drohnen/startflug", "drohnen/landeflug", "drohnen/closemission"}},
        {"einsatz/",
         {"einsatz/saveeinsatzleitung",   "einsatz/createabschnitt",  "einsatz/createabschnittebyvorlage",
          "einsatz/createunterabschnitt", "einsatz/editabschnitt",    "einsatz/deleteabschnitt",
          "einsatz/saveressource",        "einsatz/saveschaden",      "einsatz/dispoeinsatzmittel",
          "einsatz/saveeinsatzfotos",     "einsatz/saveetbeintrag",   "einsatz/saveeinsatz",
          "einsatz/savemassnahme",        "einsatz/saverueckmeldung", "einsatz/removeeinsatzmittel",
          "einsatz/closeeinsatz",         "einsatz/setstatus",        "einsatz/helferschnellerfassung",
          "einsatz/savehelfer",           "einsatz/deletehelfer",     "einsatz/savepatient",
          "einsatz/deletepatient",        "einsatz/setabschnittpos",  "einsatz/setpos",
          "einsatz/addeinsatzfreigabe"}},
        {"lage/", {"lage/selectlage", "lage/addlage", "lage/editlage", "lage/closelage", "lage/reopenlage"}},
        {"vyxcommand",
         {"vyxcommand/neuenachricht/senden", "vyxcommand/addtag", "vyxcommand/removetag",
          "vyxcommand/addsichtung", "vyxcommand/bearbeitungsstatus", "vyxcommand/savenachrichtanhang",
          "vyxcommand/importexternenachricht", "vyxcommand/removeeinsatzfromlage",
          "vyxcommand/addeinsatztolage", "vyxcommand/closeexternenachricht",
          "vyxcommand/reopenexternenachricht", "vyxcommand/savezusatzfunktionen",
          "vyxcommand/savelagefreigabe"}},
        {"dashboard",
         {"dashboard/addcard", "dashboard/deletecard", "dashboard/movecard", "dashboard/deletedashboard",
          "dashboard/adddashboard"}},
        {"wachbetrieb",
         {"wachbetrieb/saveereignis", "wachbetrieb/savewachbuch", "wachbetrieb/savewacheinteilung"}},
        {"uhs",
         {"uhs/saveuhspatient", "uhs/saveuhstransport", "uhs/patiententlassen", "uhs/entlassungstornieren",
          "uhs/savebagatelle", "uhs/savepatientenverlauf", "uhs/wiederaufnahme", "uhs/entlassungsprotokoll"}},
        {"unwetter", {"unwetter/savesichtung"}},
        {"manv",
         {"manv/savemanvpatient", "manv/savepatientenverlauf", "manv/assignivenamanv",
          "manv/ivenamanvzuweisung", "manv/savemanvschnellerfassung"}},
        {"helfer", {"helfer/savehelfer", "helfer/helferentlassen", "helfer/neuaufnahme"}},
        {"erinnerungen", {"erinnerungen/saveerinnerung", "erinnerungen/erinnerungquittieren"}},
        {"lagekarte/",
         {"lagekarte/savelagekartenelement", "lagekarte/deletemapelement", "lagekarte/createlagekartenlayer",
          "lagekarte/copysynclayer", "lagekarte/deletelagekartenlayer", "lagekarte/savehistorie"}},
        {"kurzlage/", {"kurzlage/savekurzlage"}},
        {"lagebild/", {"lagebild/savemanuelledaten", "lagebild/closemanuelledaten"}},
        {"aufgaben/",
         {"aufgaben/create", "aufgaben/setstatus", "aufgaben/setkommentar", "aufgaben/setfunktion",
          "aufgaben/delete"}},
        {"checklisten",
         {"checklisten/create", "checklisten/setstatus", "checklisten/setkommentar", "checklisten/close"}},
        {"wiki", {"wiki/savewiki", "wiki/file_upload"}},
        {"betreuung",
         {"betreuung/savebetrpatient", "betreuung/betrpatiententlassen", "betreuung/saveabwesenheit",
          "betreuung/deleteabwesenheit", "betreuung/savebetroffenerverlauf"}},
        {"llm/",
         {"llm/status", "llm/list", "llm/get", "llm/new", "llm/send", "llm/rename", "llm/delete",
          "llm/commands_list", "llm/commands_get", "llm/tasks/list", "llm/tasks/get", "llm/tasks/start"}},
        {"abschnittsverwaltung/",
         {"abschnittsverwaltung/saveeinsatzleitung", "abschnittsverwaltung/createea",
          "abschnittsverwaltung/editea", "abschnittsverwaltung/closeea", "abschnittsverwaltung/createua",
          "abschnittsverwaltung/editua", "abschnittsverwaltung/closeua", "abschnittsverwaltung/addeinsatz",
          "abschnittsverwaltung/addeinsatzmittelauseinsatz", "abschnittsverwaltung/removeeinsatz",
          "abschnittsverwaltung/addem", "abschnittsverwaltung/removeem", "abschnittsverwaltung/saveressource",
          "abschnittsverwaltung/closeressource", "abschnittsverwaltung/saveschaden",
          "abschnittsverwaltung/closeschaden", "abschnittsverwaltung/vorlageanwenden"}},
        {"user", {"user/changepassword", "user/canchangepassword"}},
    };
    return groups;
}

struct TEntry {
    TActionHandler Plain;
    TUploadActionHandler Upload;
};

std::mutex gLock;
std::map<std::string, TEntry> gHandlers;                    // lower-case name
std::map<std::pair<int, std::string>, TActionHandler> gPre; // (login state, name)

// The table name of an action in the logged-in states, or empty when the table has none.
std::string TableName(const std::string& name) {
    for (const char* n : kExactNames)
        if (name == n) return n;
    for (auto& g : Groups()) {
        if (!StartsStr(g.Prefix, name)) continue;
        for (const char* n : g.Names)
            if (name == n) return n;
        return std::string(); // only the first group with that leading text is asked
    }
    return std::string();
}

[[noreturn]] void Unknown(const std::string& name) {
    throw std::runtime_error("Ungültiger Aufruf \"" + name + "\"");
}
} // namespace

bool IsKnownActionName(const std::string& name) {
    return !TableName(Utf8LowerCase(name)).empty();
}

void RegisterAction(const std::string& name, TActionHandler handler) {
    std::string n = TableName(Utf8LowerCase(name));
    if (n.empty()) throw std::logic_error("Unbekannte Aktion: " + name);
    std::lock_guard<std::mutex> l(gLock);
    gHandlers[n].Plain = std::move(handler);
}

void RegisterUploadAction(const std::string& name, TUploadActionHandler handler) {
    std::string n = TableName(Utf8LowerCase(name));
    if (n.empty()) throw std::logic_error("Unbekannte Aktion: " + name);
    std::lock_guard<std::mutex> l(gLock);
    gHandlers[n].Upload = std::move(handler);
}

void RegisterPreLoginAction(int loginState, const std::string& name, TActionHandler handler) {
    std::lock_guard<std::mutex> l(gLock);
    gPre[{loginState, Utf8LowerCase(name)}] = std::move(handler);
}

void ClearActions() {
    std::lock_guard<std::mutex> l(gLock);
    gHandlers.clear();
    gPre.clear();
}

void HandleAction(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!StartsStr("/action", request.Document))
        throw std::runtime_error("Action Handler wurde fälschlicherweise aufgerufen");
    if (!SameText(request.Document, "/action/anmelden") && !SameText(request.Command, "POST"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    std::string name = Utf8LowerCase(ReplaceFirstText(request.Document, "/action/", ""));
    int state = GetLoginState(session);
    auto pre = [&](int s) -> const TActionHandler* {
        std::lock_guard<std::mutex> l(gLock);
        auto it = gPre.find({s, name});
        return it == gPre.end() ? nullptr : &it->second;
    };
    if (state == -1) {
        if (name != "anmelden" && name != "anmelden/pruefen")
            Refuse("Keine Berechtigung: Benutzer ist nicht angemeldet");
        const TActionHandler* h = pre(-1);
        if (!h) Unknown(name);
        (*h)(request, response, session);
    } else if (state == 0) {
        const TActionHandler* h = (name == "abmelden" || name == "2fa_auth") ? pre(0) : nullptr;
        if (!h) Unknown(name);
        (*h)(request, response, session);
    } else {
        access::CheckActionRight(session, name);
        std::vector<std::string> streams, names;
        if (ContainsText(request.ContentType(), "multipart/form-data")) {
            ParseMultipartUpload(request, streams, names);
            access::CheckRequestAccess(*session, request);
        }
        if (name == "anmelden" || name == "anmelden/pruefen") {
            response.Redirect("/");
        } else {
            std::string n = TableName(name);
            TEntry entry;
            {
                std::lock_guard<std::mutex> l(gLock);
                auto it = n.empty() ? gHandlers.end() : gHandlers.find(n);
                if (it != gHandlers.end()) entry = it->second;
            }
            if (entry.Upload)
                entry.Upload(request, response, session, streams, names);
            else if (entry.Plain)
                entry.Plain(request, response, session);
            else
                Unknown(name);
        }
    }
    if (response.ContentType.empty()) response.ContentType = "text/plain; charset=utf-8";
}

void RegisterActions(Tvyxwebservice& service) {
    (void)service;
    RegisterRoute(TRoute::Action, HandleAction);
}

} // namespace vyx
