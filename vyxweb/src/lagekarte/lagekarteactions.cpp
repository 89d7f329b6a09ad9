/*
 * Handles the requests that change or read the situation map: user layers, the elements stored per
 * layer as XML under a vyxmap root, and saved snapshots. Saving or deleting an element and
 * switching a layer off first pass UsableLayer, which also checks the user's rights to the layer's
 * incident; the telegram that announces a change follows the write. A snapshot stores each layer's
 * elements joined without their roots, and reading it puts one root back before the conversion to
 * GeoJSON. HandleLagekarte dispatches the reading requests and checks login and user level before
 * doing so.
 */
#include "lagekarte/lagekarteactions.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "auth/rechte.h"
#include "common/db.h"
#include "common/sysformat.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/optionen.h"
#include "core/pathcheck.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "lagekarte/layers.h"
#include "lagekarte/mapxml.h"

namespace vyx {

namespace {

constexpr size_t kLayernameMax = 200;
constexpr size_t kBeschreibungMax = 250;
// Stands in for a symbol in a snapshot where the taktzeichen column is NULL; an empty text in the
// column is kept as it is.
const char* const kDefaultTZ =
    "VYXTZ_PGZhaHJ6ZXVnIHRleHRfZnpnPSJFTSIgZmdjb2xvcj0iIzAwMDAwMCIgYmdjb2xvcj0iI2ZmZmZmZiIgZm9udHNpe"
    "mU9IjU1Ij4=";

// The decimal text of an id as sent (digits with an optional leading "-"), or nothing.
std::optional<int> StrictId(const std::string& text) {
    auto v = TryStrToInt(text);
    // Printing the number back rejects every other spelling of it: "007" would print as "7" and
    // "-0" as "0", so neither passes. A text accepted here is therefore identical to its number
    // and can be put into a telegram as sent.
    if (!v || std::to_string(*v) != text) return std::nullopt;
    return *v;
}

// A map user layer that the element actions may change; its incident checked against the user's rights.
bool UsableLayer(TDBConnection& conn, const std::string& layerId, const TSession* session) {
    auto id = StrictId(layerId);
    if (!id) return false;
    // Only enabled layers with LAGEKARTE=1 are found. A switched-off layer or a sync layer
    // (LAGEKARTE=2) gives the same false as an id that does not exist.
    TQuery q(conn, "SELECT EINSATZNUMMER FROM map_userlayer WHERE LAYERID=:id AND ENABLED=1 AND LAGEKARTE=1");
    q.ParamByName("id").SetInteger(*id);
    q.Open();
    if (q.Eof()) return false;
    int enr = q.FieldByName("EINSATZNUMMER").AsInteger();
    q.Close();
    // A number of 0 or less means the layer is tied to no incident, so no incident right is
    // checked. For the others a missing right leaves as an exception, not as false.
    if (enr > 0) {
        try {
            CheckAbteilungEinsatz(session, enr);
            CheckAbschnittEinsatz(session, std::to_string(enr));
        } catch (const TVYXError&) {
            // A TVYXError keeps its own code and status; every other exception is turned into one
            // with status 403.
            throw;
        } catch (const std::exception& e) {
            throw TVYXError(e.what(), 6, 403);
        }
    }
    return true;
}

// Refuse has to leave by exception: callers go on without a return, here and where they
// dereference an id right after refusing an invalid one. The length is what Utf8Length reports,
// not the byte count, and exactly max is still accepted.
void CheckLength(const std::string& text, size_t max, const char* feld) {
    if (Utf8Length(text) > max) Refuse(TextZuLangMeldung(feld, max));
}

// Fills the response instead of throwing, so the caller must return right after it. The same text
// goes into the body and into the X-Reason header.
void Answer400(TResponseInfo& response, const std::string& msg) {
    response.ResponseNo = 400;
    response.ContentType = "text/plain; charset=utf-8";
    response.ContentText = msg;
    response.SetCustomHeader("X-Reason", msg);
}

// "&" that starts no entity or character reference becomes "&amp;".
std::string EscapeBareAmpersands(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    // The look-ahead with j only decides how the "&" itself is written; i moves on by one, so the
    // characters after it are copied by the following passes.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            r += s[i];
            continue;
        }
        size_t j = i + 1;
        bool ref = false;
        if (j < s.size() && s[j] == '#') {
            ++j;
            bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hex) ++j;
            size_t start = j;
            while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                        : std::isdigit(static_cast<unsigned char>(s[j]))))
                ++j;
            // At least one digit and a closing ";" are needed: "&#65;" and "&#x41;" stay, while
            // "&#;" and "&#65" without the semicolon get their "&" escaped.
            ref = j > start && j < s.size() && s[j] == ';';
        } else {
            size_t start = j;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                                    s[j] == '.' || s[j] == '-'))
                ++j;
            // A named reference must start with a letter and end with ";", but the name is not
            // looked up. "A & B" and "&1;" are escaped, "&uuml;" passes unchanged.
            ref = j > start && j < s.size() && s[j] == ';' &&
                  std::isalpha(static_cast<unsigned char>(s[start]));
        }
        r += ref ? "&" : "&amp;";
    }
    return r;
}

// Strips the exact root tags so that the contents of several rows can be joined under one root
// later. Each search starts again from the beginning until no tag is left; a root written with
// attributes or spaces would not match.
std::string RemoveRoot(std::string s) {
    for (const char* tag : {"<vyxmap>", "</vyxmap>"}) {
        std::string t = tag;
        size_t pos;
        while ((pos = s.find(t)) != std::string::npos) s.erase(pos, t.size());
    }
    return s;
}

} // namespace

// Without an elementID a new row is inserted, with one the existing row gets the new content. Both
// ways answer with the row's id as JSON, so that the sender learns the id of a new element.
void LagekarteSaveElement(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string layerId = GetRequestParam("layerID", request);
    std::string elementId = GetRequestParam("elementID", request);
    if (layerId.empty()) Refuse("LayerID ist leer!", 500, 3);
    std::optional<int> element;
    if (!elementId.empty()) {
        element = StrictId(elementId);
        if (!element) Refuse("Ungültiger Aufruf: ElementID ist ungültig!", 400);
    }
    auto conn = GetDBConnection();
    if (!UsableLayer(*conn, layerId, session))
        Refuse("LayerID existiert nicht oder fehlende Berechtigung!", 500, 3);
    std::string daten;
    // A conversion error is only logged here. Clearing the text sends it into the same refusal as
    // a conversion that yields nothing or an empty root.
    try {
        daten = GeoJSONToMapXML(request.Body, (element ? std::to_string(*element) : std::string("(neu)")) +
                                                  " in Layer " + layerId);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler beim Umwandeln des Lagekarten-Elements: ") + e.what(), 3);
        daten.clear();
    }
    // Unusable GeoJSON is the sender's fault: refused, nothing written.
    if (daten.empty() || daten == "<vyxmap></vyxmap>")
        throw TRefusal("Lagekarten-Element ist leer oder ungültig!");
    // The dereference relies on UsableLayer having returned true, which it does only for an id
    // that StrictId accepts.
    int layer = *StrictId(layerId);
    int64_t id;
    if (!element) {
        // Opened like a query because RETURNING delivers the id of the new row as a result set.
        TQuery q(*conn, "INSERT INTO MAP_LAGEKARTE (LAYERID, DATEN) VALUES (:layer, :daten) RETURNING ID");
        q.ParamByName("layer").SetInteger(layer);
        q.ParamByName("daten").SetString(daten);
        q.Open();
        id = q.FieldByName("ID").AsLargeInt();
    } else {
        TTransaction tx(*conn);
        // The row check shares the transaction with the update and comes first. If it throws, the
        // block is left before the update and without a commit.
        CheckZeilenstand(*conn, request, kZeileKartenelement, *element);
        // The LAYERID condition ties the element to the layer whose rights were checked. Without
        // it, an id from another layer could be changed by naming a layer the user may use.
        TQuery q(*conn, "UPDATE MAP_LAGEKARTE SET DATEN=:daten, LASTCHANGE_USER=:wer WHERE ID=:id AND "
                        "LAYERID=:layer");
        q.ParamByName("daten").SetString(daten);
        q.ParamByName("wer").SetString(Utf8Copy(LoginContext(session).Benutzer, 20));
        q.ParamByName("id").SetInteger(*element);
        q.ParamByName("layer").SetInteger(layer);
        q.ExecSQL();
        tx.Commit();
        id = *element;
    }
    // Sent after the insert or the commit, so that receivers who reload the layer find the new
    // content. A sender passing silent=1 suppresses it.
    if (GetRequestParam("silent", request) != "1") sendtelegramm("MAP|UPDATE|LAYER|" + layerId);
    response.ContentType = "application/json";
    response.ContentText = "{\"ElementId\": " + std::to_string(id) + "}";
}

// Both ids are required and must be in strict form. A delete that matches no row is not treated as
// an error: the telegram is sent and the answer is empty all the same.
void LagekarteDeleteElement(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string layerId = GetRequestParam("layerID", request);
    std::string elementId = GetRequestParam("elementID", request);
    if (layerId.empty() || elementId.empty()) Refuse("LayerID oder ElementID ist leer!", 500, 3);
    auto element = StrictId(elementId);
    if (!element) Refuse("Ungültiger Aufruf: ElementID ist ungültig!", 400);
    auto conn = GetDBConnection();
    if (!UsableLayer(*conn, layerId, session))
        Refuse("LayerID existiert nicht oder fehlende Berechtigung!", 500, 3);
    // As in the update, the LAYERID condition limits the delete to the layer that UsableLayer has
    // checked.
    TQuery q(*conn, "DELETE FROM MAP_LAGEKARTE WHERE ID=:id AND LAYERID=:layer");
    q.ParamByName("id").SetInteger(*element);
    q.ParamByName("layer").SetInteger(*StrictId(layerId));
    q.ExecSQL();
    sendtelegramm("MAP|UPDATE|LAYER|" + layerId);
    response.ContentText.clear();
}

// Creates an enabled layer with LAGEKARTE=1, the kind UsableLayer accepts, and answers with its id
// as plain text.
void LagekarteCreateLayer(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string name = GetRequestParam("layername", request);
    if (name.empty()) Refuse("Layername ist leer!", 500, 3);
    CheckLength(name, kLayernameMax, "Layername");
    int prio = 0;
    // The priority is optional and read leniently: text that is no number leaves it at 0 instead
    // of refusing the request, unlike the incident number below.
    if (auto p = TryStrToInt(Trim(GetRequestParam("prio", request)))) prio = *p;
    std::string enrText = GetRequestParam("einsatznummer", request);
    // -1 is stored when no incident number is sent and marks a layer without an incident. A number
    // that is sent must pass StrictId, so "12a" is refused with 400 rather than stored as -1.
    int enr = -1;
    if (!enrText.empty()) {
        auto v = StrictId(Trim(enrText));
        if (!v) Refuse("Einsatznummer ist ungültig!", 400);
        enr = *v;
    }
    // The rights are checked before the insert, so that no layer is created in an incident the
    // user may not work on. Failures of either check are answered with 403.
    if (enr > 0) {
        try {
            CheckAbteilungEinsatz(session, enr);
            CheckAbschnittEinsatz(session, std::to_string(enr));
        } catch (const TRefusal& e) {
            Refuse(e.what(), 403);
        } catch (const std::exception& e) {
            throw TVYXError(e.what(), 6, 403);
        }
    }
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "INSERT INTO map_userlayer (LAYERNAME, PRIO, ENABLED, LAGEKARTE, ADD_USER, EINSATZNUMMER) "
             "VALUES (:name, :prio, 1, 1, :user, :enr) RETURNING LAYERID");
    q.ParamByName("name").SetString(name);
    q.ParamByName("prio").SetInteger(prio);
    q.ParamByName("user").SetString(Utf8Copy(LoginContext(session).Benutzer, 50));
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    std::string id = q.FieldByName("LAYERID").AsString();
    sendtelegramm("MAP|CREATE|LAYER|" + id);
    response.ContentText = id;
}

// Only the layer row is marked as deleted; its elements stay in MAP_LAGEKARTE. The telegram is
// sent by LagekarteDisableLayer, so none is sent here.
void LagekarteDeleteLayer(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string layerId = GetRequestParam("layerid", request);
    if (layerId.empty()) Refuse("LayerID ist leer!", 500, 3);
    auto conn = GetDBConnection();
    if (!UsableLayer(*conn, layerId, session))
        Refuse("Layer existiert nicht oder fehlende Berechtigung!", 500, 3);
    LagekarteDisableLayer(conn.get(), layerId, LoginContext(session).Benutzer);
    response.ContentText = layerId;
}

// Copies a sync layer (LAGEKARTE=2) into a new user layer that can then be edited like others; the
// source stays unchanged. Invalid parameters are answered through Answer400, missing incident
// rights by exception.
void LagekarteCopySyncLayer(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string layerIdText = GetRequestParam("layerid", request);
    if (layerIdText.empty()) return Answer400(response, "LayerID ist leer!");
    std::string name = Trim(GetRequestParam("layername", request));
    if (name.empty()) return Answer400(response, "Layername ist leer!");
    if (Utf8Length(name) > kLayernameMax)
        return Answer400(response, TextZuLangMeldung("Layername", kLayernameMax));
    std::string enrText = Trim(GetRequestParam("einsatznummer", request));
    if (enrText.empty()) enrText = "-1";
    // An unreadable number becomes -2, which the next check rejects together with 0. What remains
    // is -1 for no incident, also used when the parameter is empty, or a number from 1 up.
    int enr = StrictId(enrText).value_or(-2);
    if (!(enr == -1 || enr >= 1)) return Answer400(response, "Einsatznummer ist ungültig!");
    // With this option set, -1 is not enough either and the copy must name an incident.
    if (SameText(GetOption("FORCE_LAGEKARTE2EINSATZ", "0"), "1") && enr <= 0)
        return Answer400(response, "Ein Einsatzbezug ist erforderlich.");
    int layerId = StrictId(Trim(layerIdText)).value_or(-1);
    if (layerId <= 0) return Answer400(response, "LayerID ist ungültig!");
    auto conn = GetDBConnection();
    {
        TQuery q(*conn, "SELECT LAYERID FROM map_userlayer WHERE LAYERID=:id AND ENABLED=1 AND LAGEKARTE=2");
        q.ParamByName("id").SetInteger(layerId);
        q.Open();
        if (q.Eof()) return Answer400(response, "Layer existiert nicht oder ist kein VYX-Sync-Layer.");
    }
    if (enr > 0) {
        try {
            CheckAbteilungEinsatz(session, enr);
            CheckAbschnittEinsatz(session, std::to_string(enr));
        } catch (const TRefusal& e) {
            Refuse(e.what(), 403);
        } catch (const std::exception& e) {
            throw TVYXError(e.what(), 6, 403);
        }
    }
    int64_t newId = 0;
    {
        // The new layer, its copied rows and their splitting belong to one transaction, so an
        // element whose XML cannot be read also stops the creation of the layer. newId is set
        // inside and used only after the transaction has ended.
        RunWriteTransaction(*conn, [&] {
            TQuery q(
                *conn,
                "INSERT INTO map_userlayer (LAYERNAME, PRIO, ENABLED, LAGEKARTE, ADD_USER, EINSATZNUMMER) "
                "VALUES (:name, 0, 1, 1, :user, :enr) RETURNING LAYERID");
            q.ParamByName("name").SetString(name);
            q.ParamByName("user").SetString(Utf8Copy(LoginContext(session).Benutzer, 50));
            q.ParamByName("enr").SetInteger(enr);
            q.Open();
            if (q.Eof() || q.FieldByName("LAYERID").IsNull())
                throw std::runtime_error("Fehler beim Anlegen des Ziel-Layers.");
            newId = q.FieldByName("LAYERID").AsLargeInt();
            q.Close();
            // The rows are copied inside the database in the order of their old ids, with their
            // text unchanged.
            TQuery c(*conn,
                     "INSERT INTO MAP_LAGEKARTE (LAYERID, DATEN) SELECT :neu, DATEN FROM MAP_LAGEKARTE "
                     "WHERE LAYERID=:alt ORDER BY ID");
            c.ParamByName("neu").SetInteger(newId);
            c.ParamByName("alt").SetInteger(layerId);
            c.ExecSQL();
            // A copied row may hold several elements, whereas saving and deleting address one
            // element by its row id. Splitting gives each element a row of its own.
            SplitLayerElements(*conn, static_cast<int>(newId));
        });
    }
    sendtelegramm("MAP|UPDATE|LAYER|" + std::to_string(newId));
    response.ContentType = "application/json";
    response.ContentText = "{\"LayerID\": " + std::to_string(newId) + "}";
}

// Opens no transaction of its own: it inserts the parts and deletes the source row in separate
// statements and throws on unreadable XML, so the caller has to provide the transaction, as
// LagekarteCopySyncLayer does.
void SplitLayerElements(TDBConnection& conn, int layerId) {
    struct TRow {
        int64_t Id;
        std::string Daten;
    };
    // All rows are read before the first write, because the loop below inserts into and deletes
    // from the same table. The new rows are thus not visited again.
    std::vector<TRow> rows;
    {
        TQuery q(conn, "SELECT ID, DATEN FROM MAP_LAGEKARTE WHERE LAYERID=:layer ORDER BY ID");
        q.ParamByName("layer").SetInteger(layerId);
        q.Open();
        for (; !q.Eof(); q.Next())
            rows.push_back({q.FieldByName("ID").AsLargeInt(), q.FieldByName("DATEN").AsString()});
    }
    for (auto& row : rows) {
        std::string text = Trim(row.Daten);
        if (text.empty()) continue;
        // A bare "&" would make the XML unreadable. The escaped text is used for parsing only; a
        // row that is not split keeps its stored text.
        text = EscapeBareAmpersands(text);
        pugi::xml_document doc;
        auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype,
                                   pugi::encoding_utf8);
        if (!res) throw std::runtime_error(res.description());
        auto root = doc.document_element();
        if (!root || std::string(root.name()) != "vyxmap")
            throw std::runtime_error("XML-Datenfehler: Knoten \"/vyxmap\" konnte nicht gefunden werden.");
        std::vector<pugi::xml_node> kids;
        // Only element nodes are counted and carried over; text lying directly under the root does
        // not reach the new rows.
        for (auto c : root.children())
            if (c.type() == pugi::node_element) kids.push_back(c);
        // Rows with no element or a single one stay as they are and keep their id.
        if (kids.size() <= 1) continue;
        for (auto& k : kids) {
            struct TWriter : pugi::xml_writer {
                std::string Out;
                void write(const void* data, size_t size) override {
                    Out.append(static_cast<const char*>(data), size);
                }
            } w;
            // Raw format adds no indentation or line breaks, so the element is written back
            // without extra white space inside it.
            k.print(w, "", pugi::format_raw);
            TQuery ins(conn, "INSERT INTO MAP_LAGEKARTE (LAYERID, DATEN) VALUES (:layer, :daten)");
            ins.ParamByName("layer").SetInteger(layerId);
            ins.ParamByName("daten").SetString("<vyxmap>\n" + Trim(w.Out) + "\n</vyxmap>");
            ins.ExecSQL();
        }
        // The source row goes only after all its parts are inserted. A row with three elements
        // thus ends as three rows with new ids, and its old id no longer exists.
        TQuery del(conn, "DELETE FROM MAP_LAGEKARTE WHERE ID=:id");
        del.ParamByName("id").SetInteger(row.Id);
        del.ExecSQL();
    }
}

std::string DateTimeGroup(double dateTime) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    TDateParts p = DecodeDateTime(dateTime);
    char buf[32];
    // For 5 March 2027, 08:07, the parts give "050807mar27": month 3 picks index 2, and 2027 % 100
    // is 27. The remainder by 12 keeps the month index from running past the table.
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%s%02d", p.Day, p.Hour, p.Minute, kMonths[(p.Month - 1) % 12],
                  p.Year % 100);
    return buf;
}

// Writes the head row first, because its id links all data rows. Each user layer that has elements
// then gets one data row, and units and sectors follow as extra layers if their options are on.
void LagekarteSaveHistorie(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string beschreibung = GetRequestParam("name", request);
    // The default is filled in before the length check, so both a sent and a generated name pass
    // through it.
    if (beschreibung.empty()) beschreibung = "Stand: " + DateTimeGroup(Now());
    CheckLength(beschreibung, kBeschreibungMax, "Name");
    auto conn = GetDBConnection();
    int64_t histId;
    {
        TQuery q(*conn,
                 "INSERT INTO map_lagekartehist (beschreibung, benutzer) VALUES (:b, :u) RETURNING id");
        q.ParamByName("b").SetString(beschreibung);
        q.ParamByName("u").SetString(Utf8Copy(LoginContext(session).Benutzer, 50));
        q.Open();
        if (q.Eof() || q.FieldByName("id").IsNull())
            throw std::runtime_error("Fehler beim Anlegen der Historie.");
        histId = q.FieldByName("id").AsLargeInt();
    }
    auto insertData = [&](int layer, const std::string& daten) {
        TQuery q(*conn, "INSERT INTO map_lagekartehistdata (histid, layerid, daten) VALUES (:h, :l, :d)");
        q.ParamByName("h").SetInteger(histId);
        q.ParamByName("l").SetInteger(layer);
        q.ParamByName("d").SetString(daten);
        q.ExecSQL();
    };
    // The user layers, concatenated here (no group_concat limit cuts them).
    {
        // Sorting by layer first is what the loop relies on to recognise where a layer ends; the
        // id keeps the elements within it in order. The inner join leaves out layers without
        // elements.
        TQuery q(*conn,
                 "SELECT m.LAYERID, m.DATEN FROM MAP_LAGEKARTE m JOIN map_userlayer u ON u.LAYERID=m.LAYERID "
                 "WHERE u.LAGEKARTE=1 AND u.DEL_TIMESTAMP IS NULL ORDER BY m.LAYERID, m.ID");
        q.Open();
        int current = 0;
        bool have = false;
        std::string daten;
        std::vector<std::pair<int, std::string>> layers;
        for (; !q.Eof(); q.Next()) {
            int layer = q.FieldByName("LAYERID").AsInteger();
            // A change of the layer id closes the collected text. Rows (3, A), (3, B), (5, C) give
            // layer 3 with AB here and layer 5 with C after the loop, where the last one is still
            // open.
            if (have && layer != current) {
                layers.emplace_back(current, std::move(daten));
                daten.clear();
            }
            current = layer;
            have = true;
            daten += RemoveRoot(q.FieldByName("DATEN").AsString());
        }
        if (have) layers.emplace_back(current, std::move(daten));
        // The result set is closed before the inserts, which run on the same connection; that is
        // why the layers are collected in a vector first.
        q.Close();
        for (auto& [layer, text] : layers) insertData(layer, text);
    }
    // Builds image elements from rows that are not map elements and stores them under a negative
    // layer number. koordy becomes the latitude and koordx the longitude. A query without rows
    // still writes a data row, with empty text.
    auto pseudoLayer = [&](int layer, const std::string& sql, const char* textColumn) {
        TQuery q(*conn, sql);
        q.Open();
        std::string daten;
        for (; !q.Eof(); q.Next()) {
            if (!daten.empty()) daten += " ";
            std::string tz = q.FieldByName("taktzeichen").IsNull() ? std::string(kDefaultTZ)
                                                                   : q.FieldByName("taktzeichen").AsString();
            // Positions in the element format ("." and full precision), never the regional number text.
            daten += "<image lat=\"" + FormatMapCoord(q.FieldByName("koordy").AsFloat()) + "\" lon=\"" +
                     FormatMapCoord(q.FieldByName("koordx").AsFloat()) + "\" text=\"" +
                     EscapeMapXml(q.FieldByName(textColumn).AsString()) + "\" typ=\"TZ\">" +
                     EscapeMapXml(tz) + "</image>";
        }
        q.Close();
        insertData(layer, daten);
    };
    if (GetOption("MAP_EM_HISTORIE", "0") == "1")
        pseudoLayer(
            -5,
            "SELECT rufname, koordx, koordy, taktzeichen FROM einsatzmittel WHERE koordx IS NOT NULL AND "
            "koordy IS NOT NULL ORDER BY rufname",
            "rufname");
    // Open sectors of incidents that are not closed, where a missing status counts as not closed.
    // The column for the label differs from the units, so its name is passed along.
    if (GetOption("MAP_EA_HISTORIE", "0") == "1")
        pseudoLayer(
            -8,
            "SELECT a.bezeichnung, a.koordx, a.koordy, a.taktzeichen FROM einsatzabschnitte a JOIN einsaetze "
            "e "
            "ON e.einsatznummer=a.einsatznummer WHERE a.koordx IS NOT NULL AND a.koordy IS NOT NULL AND "
            "a.CLOSE_TIME IS NULL AND (e.STATUS IS NULL OR e.STATUS<>'Geschlossen') ORDER BY a.id",
            "bezeichnung");
    response.ContentText.clear();
}

// Needs status 1 from the login check and a user level that has a map page of its own; otherwise
// the answer is 403 without a body text.
void HandleLagekarte(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (GetLoginState(session) != 1) {
        response.ResponseNo = 403;
        return;
    }
    std::string level = session->Context().Userlevel;
    // The level becomes part of a file path, so its name is checked first; the short-circuit keeps
    // an invalid one from reaching the file lookup.
    if (!IsValidUserlevelName(level) ||
        FindBelowNoCase(ProgramFolder(), "html/" + level + "/map/map.html").empty()) {
        response.ResponseNo = 403;
        return;
    }
    // "/lagekarte/" has 11 characters, so "/lagekarte/historien" leaves "historien". A shorter
    // path gives an empty text, which ends in the exception below.
    std::string sub = request.Document.size() > 11 ? request.Document.substr(11) : std::string();
    const std::string lower = LowerCase(sub);
    // The two get routes match by their beginning, so anything may follow the name, while
    // "historien" must match completely. Case does not matter.
    if (lower.rfind("getlagekarte", 0) == 0) return LagekarteGetLayer(request, response, session);
    if (lower.rfind("gethistorie", 0) == 0) return LagekarteGetHistorie(request, response, session);
    if (lower == "historien") return LagekarteListHistorie(request, response, session);
    throw std::runtime_error("Ungültiger Aufruf \"" + sub + "\"");
}

void LagekarteListHistorie(TRequestInfo&, TResponseInfo& response, TSession*) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT id, beschreibung, benutzer, add_timestamp FROM map_lagekartehist ORDER BY id DESC");
    q.Open();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (; !q.Eof(); q.Next()) {
        nlohmann::ordered_json h;
        h["id"] = q.FieldByName("id").AsLargeInt();
        h["beschreibung"] = q.FieldByName("beschreibung").AsString();
        h["benutzer"] = q.FieldByName("benutzer").AsString();
        h["zeit"] = q.FieldByName("add_timestamp").IsNull()
                        ? std::string()
                        : FormatDateTime("dd.mm.yyyy hh:nn", q.FieldByName("add_timestamp").AsDateTime());
        list.push_back(std::move(h));
    }
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    // Compact output with all non-ASCII characters escaped. The replace handler substitutes
    // invalid UTF-8 from the database, where the default would throw and lose the whole list.
    response.ContentText = list.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// An id that is malformed or unknown is refused before any data row is read. The head row supplies
// the description, and the data rows then become one feature entry per stored layer.
void LagekarteGetHistorie(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    auto id = StrictId(GetRequestParam("histid", request));
    if (!id) throw TRefusal("Ungültiger Aufruf: Der Stand ist ungültig!");
    auto conn = GetDBConnection();
    nlohmann::ordered_json fc = nlohmann::ordered_json::object();
    fc["type"] = "FeatureCollection";
    {
        TQuery h(*conn, "SELECT beschreibung, benutzer, add_timestamp FROM map_lagekartehist WHERE id=:id");
        h.ParamByName("id").SetInteger(*id);
        h.Open();
        if (h.Eof()) throw TRefusal("Der Stand existiert nicht.", 404);
        fc["beschreibung"] = h.FieldByName("beschreibung").AsString();
        fc["benutzer"] = h.FieldByName("benutzer").AsString();
        fc["zeit"] = h.FieldByName("add_timestamp").IsNull()
                         ? std::string()
                         : FormatDateTime("dd.mm.yyyy hh:nn", h.FieldByName("add_timestamp").AsDateTime());
    }
    // Units and sectors of every incident, and layers of incidents the session may not see, stay hidden
    // from the levels that see released incidents only.
    const std::string level = LoginContext(session).Userlevel;
    const bool restricted = SameText(level, "abteilung") || SameText(level, "abschnitt");
    nlohmann::ordered_json features = nlohmann::ordered_json::array();
    // The left join keeps data rows that have no user layer, such as the negative layer numbers.
    // Their incident number is NULL and becomes -1 below, so no incident check applies to them.
    TQuery q(*conn, "SELECT d.layerid, d.daten, u.EINSATZNUMMER FROM map_lagekartehistdata d LEFT JOIN "
                    "map_userlayer u ON u.LAYERID=d.layerid WHERE d.histid=:id ORDER BY d.id");
    q.ParamByName("id").SetInteger(*id);
    q.Open();
    for (; !q.Eof(); q.Next()) {
        const int layer = q.FieldByName("layerid").AsInteger();
        if (restricted && layer < 0) continue;
        const int enr =
            q.FieldByName("EINSATZNUMMER").IsNull() ? -1 : q.FieldByName("EINSATZNUMMER").AsInteger();
        if (enr > 0) {
            // A failed check only leaves this layer out, unlike the other actions, where it ends
            // the request. The rest of the snapshot is still delivered.
            try {
                CheckAbteilungEinsatz(session, enr);
                CheckAbschnittEinsatz(session, std::to_string(enr));
            } catch (const std::exception&) {
                continue;
            }
        }
        // The stored text has lost its roots, so one is put around the joined elements to make it
        // a single document again. No row id exists for them, hence the empty second argument.
        auto f = GetElementJSON("<vyxmap>" + q.FieldByName("daten").AsString() + "</vyxmap>", "");
        if (f && !f->empty()) features.push_back(std::move(*f));
    }
    fc["features"] = std::move(features);
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.ContentText = fc.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Answers with the elements of one layer as a FeatureCollection. An empty layerid is no error and
// gives an empty body.
void LagekarteGetLayer(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string layerId = GetRequestParam("layerid", request);
    if (layerId.empty()) {
        response.ContentText.clear();
        return;
    }
    try {
        auto id = StrictId(layerId);
        if (!id) Refuse("Ungültiger Aufruf: LayerID ist ungültig!", 400);
        auto conn = GetDBConnection();
        {
            TQuery l(*conn, "SELECT EINSATZNUMMER FROM map_userlayer WHERE LAYERID=:id");
            l.ParamByName("id").SetInteger(*id);
            l.Open();
            int enr = l.Eof() ? -1 : l.FieldByName("EINSATZNUMMER").AsInteger();
            l.Close();
            if (enr > 0) {
                try {
                    CheckAbteilungEinsatz(session, enr);
                    CheckAbschnittEinsatz(session, std::to_string(enr));
                } catch (const TRefusal& e) {
                    Refuse(e.what(), 403);
                } catch (const std::exception& e) {
                    throw TVYXError(e.what(), 6, 403);
                }
            }
        }
        nlohmann::ordered_json features = nlohmann::ordered_json::array();
        TQuery q(*conn, "SELECT ID, DATEN FROM MAP_LAGEKARTE WHERE LAYERID=:id ORDER BY ID");
        q.ParamByName("id").SetInteger(*id);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            // Each element is converted on its own: one that fails is logged and skipped, and the
            // others still appear on the map.
            try {
                auto f = GetElementJSON(q.FieldByName("DATEN").AsString(), q.FieldByName("ID").AsString());
                if (f && !f->empty()) features.push_back(std::move(*f));
            } catch (const std::exception& e) {
                TryWriteLog(std::string("Fehler beim Hinzufügen des Lagekartenelements: ") + e.what(), 3);
            }
        }
        nlohmann::ordered_json fc = nlohmann::ordered_json::object();
        fc["type"] = "FeatureCollection";
        fc["features"] = std::move(features);
        response.ContentType = "application/json";
        response.CharSet = "utf-8";
        response.ContentText = fc.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const TVYXError&) {
        throw;
    } catch (const std::exception& e) {
        // An unreachable database is passed on to the caller. Other failures that are no TVYXError
        // are logged here and answered with 500 and an empty body.
        if (IsDatabaseUnreachableFailure(e)) throw;
        TryWriteLog(std::string("Fehler beim Abrufen der Lagekarte: ") + e.what(), 3);
        response.ResponseNo = 500;
        response.ContentText.clear();
    }
}

} // namespace vyx
