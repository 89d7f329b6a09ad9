/*
 * Serves a dashboard as an HTML fragment and carries out the actions that change dashboards and
 * their cards. A page request passes the login, user level and dashboard checks, then
 * DashboardFragment joins the placed cards with their templates, has DashboardCardHtml build each
 * one and expands the SQL tags last. The actions share the PROTECTED rule with the page. POS ties
 * them together: adding appends at the end, moving swaps two values, and the page sorts by it.
 */
#include "einsatz/dashboard.h"

#include <stdexcept>

#include "auth/rechte.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/actions.h"
#include "core/filemanagement.h"
#include "core/menuepunkte.h"
#include "core/pages/sqltags.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {
// Ends inside an open class attribute, so each use must go on with its own classes and the closing
// quote.
const char* const kMenuLink =
    "<li><a href=\"#\" class=\"text-reset text-decoration-none px-2 py-2 hover-light w-100 "
    "d-inline-block ";

bool IsAdmin(const TSession* session) {
    return IsAdminSession(session);
}

int DashboardId(const TRequestInfo& request) {
    auto id = TryStrToInt(GetRequestParam("id", request));
    if (!id) throw TRefusal("Ungültiger Aufruf: Dashboard-ID nicht korrekt");
    return *id;
}

// The number means different things: AddCard takes it as a TEMPLATE_ID, while MoveCard and
// DeleteCard take it as the ID of a row in vyxweb_dashboard_elements.
int CardParam(const TRequestInfo& request) {
    auto card = TryStrToInt(GetRequestParam("card", request));
    if (!card) throw TRefusal("Ungültiger Aufruf: Card-ID nicht korrekt");
    return *card;
}

// The dashboard's PROTECTED as text ("" for NULL); false when there is no such dashboard.
bool ReadProtected(TDBConnection& conn, int id, std::string& value) {
    TQuery q(conn, "SELECT PROTECTED FROM vyxweb_dashboards WHERE ID=:id");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (q.Eof()) return false;
    value = q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
    return true;
}

// An administrator changes every dashboard, others only one whose PROTECTED is 0 (NULL counts as
// protected, as the page shows it).
bool MayEdit(TDBConnection& conn, const TSession* session, int id) {
    // An administrator passes without a lookup, so true does not prove that the dashboard exists;
    // MoveCard and DeleteCard find that out through CardPos.
    if (IsAdmin(session)) return true;
    std::string value;
    return ReadProtected(conn, id, value) && value == "0";
}

// Only fills in the response and raises nothing, so the caller has to return right after it.
void Refuse403(TResponseInfo& response) {
    response.ResponseNo = 403;
    response.ContentText.clear();
}

void DashboardRoute(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (GetLoginState(session) != 1) {
        response.ResponseNo = 403;
        response.ContentType = "text/plain";
        response.CharSet = "utf-8";
        if (request.Header("X-Requested-With") == "XMLHttpRequest")
            response.ContentText = "Keine Berechtigung: Session abgelaufen";
        return;
    }
    std::string level = session->Context().Userlevel;
    // The level becomes part of a path, so its name is checked before the file lookup. The page
    // file is not read here: its presence decides whether the level has dashboards at all.
    if (!IsValidUserlevelName(level) || FindAppPath("html/" + level + "/dashboards/dashboard.html").empty()) {
        Refuse403(response);
        return;
    }
    int id = DashboardId(request);
    auto enr = TryStrToInt(GetRequestParam("einsatznummer", request));
    // This text replaces :einsatznummer in the card's HTML, so only a parsed integer or the word
    // NULL may get there. A missing or malformed number gives NULL, which SQL in a card then sees
    // as no incident.
    std::string einsatz = enr ? std::to_string(*enr) : "NULL";
    auto conn = GetDBConnection();
    bool editable = MayEdit(*conn, session, id);
    // A session of this level may open just the dashboard whose BEZEICHNUNG equals its Funktion,
    // whatever id the request names.
    if (SameText(level, "dashboard")) {
        TQuery q(*conn, "SELECT ID FROM vyxweb_dashboards WHERE ID=:id AND BEZEICHNUNG=:bezeichnung");
        q.ParamByName("id").SetInteger(id);
        q.ParamByName("bezeichnung").SetString(session->Context().Funktion);
        q.Open();
        if (q.Eof() || q.Field(0).AsInteger() == 0)
            Refuse("Keine Berechtigung: Zugriff auf das Dashboard verweigert");
    }
    response.ResponseNo = 200;
    response.ContentType = "text/html";
    response.CharSet = "utf-8";
    // Department and sector logins see the cards of an incident they may open (the request entry checked
    // the number), never a count over every incident.
    const bool nurEinsatz = SameText(level, "abteilung") || SameText(level, "abschnitt");
    response.ContentText = DashboardFragment(*conn, id, einsatz, editable, nurEinsatz);
}

void AddCard(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int id = DashboardId(request);
    int card = CardParam(request);
    auto conn = GetDBConnection();
    std::string value;
    // Uses ReadProtected instead of MayEdit, because a missing dashboard gets its own message
    // here, for administrators too.
    if (!ReadProtected(*conn, id, value)) throw TRefusal("Ungültiger Aufruf: Das Dashboard existiert nicht.");
    if (!IsAdmin(session) && value != "0")
        Refuse("Keine Berechtigung: Das Dashboard darf nur von Administratoren bearbeitet werden.");
    TQuery c(*conn,
             "SELECT COUNT(*) FROM vyxweb_dashboard_elements WHERE DASHBOARD_ID=:id AND TEMPLATE_ID=:card");
    c.ParamByName("id").SetInteger(id);
    c.ParamByName("card").SetInteger(card);
    c.Open();
    if (c.Field(0).AsInteger() >= 1)
        Refuse("Keine Berechtigung: Die Card ist bereits auf dem Dashboard enthalten.");
    // Appends the card behind the highest POS: with 1, 2 and 5 in use it gets 6. MAX without GROUP
    // BY returns a row even for an empty dashboard, and COALESCE turns its NULL into 0, so the
    // first card gets 1.
    TQuery q(
        *conn,
        "INSERT INTO vyxweb_dashboard_elements (DASHBOARD_ID, TEMPLATE_ID, POS)SELECT :id AS DASHBOARD_ID, "
        ":card AS TEMPLATE_ID, COALESCE(MAX(POS), 0) + 1 AS NEWPOS FROM vyxweb_dashboard_elements WHERE "
        "DASHBOARD_ID = :id;");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("card").SetInteger(card);
    q.ExecSQL();
}

// The card's POS on that dashboard; raises for a card of another dashboard.
int CardPos(TDBConnection& conn, int id, int card) {
    TQuery q(conn, "SELECT POS FROM  vyxweb_dashboard_elements WHERE ID=:id AND DASHBOARD_ID = :dashboardid");
    q.ParamByName("id").SetInteger(card);
    q.ParamByName("dashboardid").SetInteger(id);
    q.Open();
    if (q.Eof()) throw TRefusal("Ungültiger Aufruf: Die Card gehört nicht zu diesem Dashboard.");
    return q.Field(0).AsInteger();
}

void MoveCard(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id = DashboardId(request);
    int card = CardParam(request);
    auto conn = GetDBConnection();
    if (!MayEdit(*conn, session, id)) return Refuse403(response);
    int pos = CardPos(*conn, id, card);
    // A move of 1 goes towards the end; any other value, or none, goes towards the front.
    bool back = GetRequestParam("move", request) == "1";
    // Looks for the nearest card on that side and not for POS plus or minus 1, because DeleteCard
    // leaves gaps. With cards at 1, 3 and 4, moving the first one back finds 3, and the two then
    // swap their values.
    TQuery n(
        *conn,
        back ? "SELECT ID,POS FROM vyxweb_dashboard_elements WHERE POS>:pos AND DASHBOARD_ID=:dashboardid "
               "ORDER BY POS LIMIT 1"
             : "SELECT ID,POS FROM vyxweb_dashboard_elements WHERE POS<:pos AND DASHBOARD_ID=:dashboardid "
               "ORDER BY POS DESC LIMIT 1");
    n.ParamByName("pos").SetInteger(pos);
    n.ParamByName("dashboardid").SetInteger(id);
    n.Open();
    // The card is already first or last: nothing changes and no error is reported.
    if (n.Eof()) return;
    int otherId = n.FieldByName("ID").AsInteger(), otherPos = n.FieldByName("POS").AsInteger();
    // Both updates belong together; if only the first one held, two cards would share a POS and
    // their order would be undefined.
    RunWriteTransaction(*conn, [&] {
        TQuery u(*conn, "UPDATE vyxweb_dashboard_elements SET POS=:pos WHERE ID=:id");
        u.ParamByName("pos").SetInteger(otherPos);
        u.ParamByName("id").SetInteger(card);
        u.ExecSQL();
        u.ParamByName("pos").SetInteger(pos);
        u.ParamByName("id").SetInteger(otherId);
        u.ExecSQL();
    });
}

void DeleteCard(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id = DashboardId(request);
    int card = CardParam(request);
    auto conn = GetDBConnection();
    if (!MayEdit(*conn, session, id)) return Refuse403(response);
    // Called for its refusal only, the position is not needed. Without it a card of another
    // dashboard would match no row in the DELETE and the request would look successful.
    CardPos(*conn, id, card);
    TQuery q(*conn, "DELETE FROM vyxweb_dashboard_elements WHERE ID=:card AND DASHBOARD_ID=:id");
    q.ParamByName("card").SetInteger(card);
    q.ParamByName("id").SetInteger(id);
    q.ExecSQL();
}

void AddDashboard(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    auto prot = TryStrToInt(GetRequestParam("bprotected", request));
    if (!prot) throw TRefusal("Ungültiger Aufruf: bprotected ist keine ganze Zahl");
    // Only administrators can create a protected dashboard; a 1 sent by anyone else is stored as 0
    // without a message.
    int value = *prot > 0 && !IsAdmin(session) ? 0 : *prot;
    CheckParamLaenge(request, "bezeichnung", "vyxweb_dashboards", "BEZEICHNUNG");
    auto conn = GetDBConnection();
    TQuery q(*conn, "INSERT INTO vyxweb_dashboards SET BEZEICHNUNG=:bezeichnung, PROTECTED=:protected, "
                    "ADD_USER=:add_user");
    q.ParamByName("bezeichnung").SetString(GetRequestParam("bezeichnung", request));
    q.ParamByName("protected").SetInteger(value);
    q.ParamByName("add_user").SetString(SessionBenutzer(session, 50));
    q.ExecSQL();
}

void DeleteDashboard(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id = DashboardId(request);
    auto conn = GetDBConnection();
    std::string value;
    // A missing dashboard is answered with 404 before the protection test, which needs the value
    // read here.
    if (!ReadProtected(*conn, id, value)) {
        response.ResponseNo = 404;
        response.ContentText.clear();
        return;
    }
    if (!IsAdmin(session) && value != "0") return Refuse403(response);
    // The cards go together with their dashboard, so a failure between the two statements leaves
    // no dashboard stripped of its cards.
    RunWriteTransaction(*conn, [&] {
        TQuery e(*conn, "DELETE FROM vyxweb_dashboard_elements WHERE DASHBOARD_ID=:id");
        e.ParamByName("id").SetInteger(id);
        e.ExecSQL();
        TQuery d(*conn, "DELETE FROM vyxweb_dashboards WHERE ID=:id");
        d.ParamByName("id").SetInteger(id);
        d.ExecSQL();
    });
    response.Redirect("/html/dashboards/dashboards");
}
} // namespace

// Builds one card; Height 2 and Width 3 become the classes height-2 and width-3. The star after
// the title marks a card that refers to an incident while one is selected. The menu entries pass
// on CardId, the info button TemplateId, matching what the actions and the template dialog work
// with.
std::string DashboardCardHtml(const TDashboardCard& card, const std::string& einsatz, bool editable) {
    std::string cid = std::to_string(card.CardId);
    std::string s =
        "<div class=\"height-" + card.Height + " width-" + card.Width +
        "\"><div class=\"card rounded shadow position-relative border-0\"><div class=\"card-header d-flex "
        "justify-content-between align-items-center\"><h5 class=\"card-title mb-0\">" +
        card.Title + (einsatz != "NULL" && card.EinsatzBezug ? " *" : "") + "</h5>";
    if (card.ShowInfo)
        s += "<span class=\"ms-auto me-2\" role=\"button\" onclick=\"toggleInfoModal(" +
             std::to_string(card.TemplateId) + ")\"><i class=\"bi bi-info-circle\"></i></span>";
    // This only hides the menu; the move and delete actions test the right to edit again.
    if (editable) {
        s += "<a href=\"#\" class=\"btn p-0 m-0 border-0\" type=\"button\" data-bs-toggle=\"dropdown\" "
             "aria-expanded=\"false\"><i class=\"bi bi-three-dots\"></i></a><ul class=\"dropdown-menu "
             "dropdown-menu-end bg-body rounded shadow px-0 mx-0\">";
        s += std::string(kMenuLink) + "fw-semibold\" onclick=\"MoveCard(" + cid +
             ",'-1')\"><i class=\"bi bi-arrow-left me-2\"></i> Nach vorne</a></li>";
        s += std::string(kMenuLink) + "fw-semibold\" onclick=\"MoveCard(" + cid +
             ",'1')\"><i class=\"bi bi-arrow-right me-2\"></i> Nach hinten</a></li>";
        s += std::string(kMenuLink) + "border-top fw-semibold\" onclick=\"deleteCard(" + cid +
             ")\"><i class=\"bi bi-x-lg me-2\"></i> Entfernen</a></li></ul>";
    }
    // Plain text replacement, not a bound parameter: each occurrence in the template is exchanged,
    // also where a longer word merely begins with :einsatznummer.
    s += "</div>" + ReplaceAllText(card.Html, ":einsatznummer", einsatz) + "</div></div>\n";
    return s;
}

std::string DashboardFragment(TDBConnection& conn, int dashboardId, const std::string& einsatz, bool editable,
                              bool nurEinsatz) {
    // Both tables have an ID, hence the aliases cardid and templateid. The inner join drops a
    // placed card whose template no longer exists.
    TQuery q(conn,
             "SELECT t.*,t.id as templateid,e.id as cardid from vyxweb_dashboard_templates t inner join "
             "vyxweb_dashboard_elements e on t.id=e.template_id where e.dashboard_id=:id order by pos");
    q.ParamByName("id").SetInteger(dashboardId);
    q.Open();
    std::string s;
    for (; !q.Eof(); q.Next()) {
        TDashboardCard card;
        card.CardId = q.FieldByName("cardid").AsInteger();
        card.TemplateId = q.FieldByName("templateid").AsInteger();
        card.Title = q.FieldByName("TITLE").AsString();
        card.Height = q.FieldByName("HEIGHT").AsString();
        card.Width = q.FieldByName("WIDTH").AsString();
        card.EinsatzBezug = q.FieldByName("EINSATZBEZUG").AsString() == "1";
        card.ShowInfo = q.FieldByName("SHOWINFO").AsString() == "1";
        card.Html = q.FieldByName("HTML").AsString();
        // With nurEinsatz set and no incident given, no card is left and the fragment holds only
        // the frame elements below.
        if (nurEinsatz && (!card.EinsatzBezug || einsatz == "NULL")) continue;
        s += DashboardCardHtml(card, einsatz, editable);
    }
    if (editable)
        s += "<div class=\"width-1 height-1\"><button class=\"btn btn-square btn-outline-secondary shadow\" "
             "type=\"button\" data-bs-toggle=\"offcanvas\" data-bs-target=\"#offcanvasAddCard\" "
             "aria-controls=\"offcanvasAddCard\"><span class=\"icon\"><i class=\"bi bi-plus-lg "
             "mt-1\"></i></span></button></div>\n";
    s += "<input type=\"HIDDEN\" id=\"lastupdate\" name=\"lastupdate\" value=\"" +
         FormatDateTime("dd.mm.yyyy hh:nn", Now()) + "\">";
    // Runs once over the finished fragment, after :einsatznummer has been replaced in each card,
    // so the queries inside the tags already contain the number or NULL.
    ExpandSqlTags(s, conn, "SQL");
    return s;
}

void RegisterDashboards() {
    RegisterMenuePunkt({"Lage", "Dashboards", "dashboards/dashboards", ""});

    // Opening a dashboard goes through this route, while changes arrive as the named actions
    // below; DashboardRoute therefore does its own login check.
    RegisterRoute({"dashboard", PathStarts("/dashboard"), DashboardRoute});
    RegisterAction("dashboard/addcard", AddCard);
    RegisterAction("dashboard/movecard", MoveCard);
    RegisterAction("dashboard/deletecard", DeleteCard);
    RegisterAction("dashboard/adddashboard", AddDashboard);
    RegisterAction("dashboard/deletedashboard", DeleteDashboard);
}

} // namespace vyx
