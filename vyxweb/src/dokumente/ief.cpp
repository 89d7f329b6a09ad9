/*
 * Turns a mission from the database into an IEF JSON document and reads such a document back in as
 * a new mission. The export builds its text by hand from small helpers that take finished JSON
 * fragments, so escaping has to happen in the innermost pair. The import parses the document, then
 * works inside one write transaction: mission row, journal, units, sections, in that order. The
 * order matters because the mission number made first goes into the later rows, and units first
 * carry a temporary section marker that the section import replaces with real IDs. Telegrams are
 * gathered on the side and reach the caller after the transaction has returned.
 */
#include "dokumente/ief.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/textutil.h"
#include "core/jsonentities.h"
#include "core/jsonhelper.h"
#include "core/vyxerror.h"
#include "dokumente/importspalten.h"

namespace vyx {

namespace {

using nlohmann::json;

// --- export ---------------------------------------------------------------------------------

std::string Obj(std::initializer_list<std::string> pairs) {
    // Each element must already be a complete "key": value pair. An empty string in the list would
    // still get its comma and break the JSON, so optional members are added by the callers
    // instead.
    std::string r = "{";
    bool first = true;
    for (const auto& p : pairs) {
        if (!first) r += ",";
        r += p;
        first = false;
    }
    return r + "}";
}

// The value goes in raw, so it has to be finished JSON such as the result of Obj or a bracketed
// array. Plain text belongs in JSONPairString.
std::string Key(std::string_view key, const std::string& value) {
    return "\"" + std::string(key) + "\": " + value;
}

// An empty result set reads as "" here, which lets the export of an unknown mission number still
// give a complete document.
std::string Text(TQuery& q, const char* column) {
    return q.Eof() ? std::string() : q.FieldByName(column).AsString();
}

std::string OfficerPairs(TQuery& q) {
    return Obj({JSONPairString("name", Text(q, "EAL")), JSONPairString("callsign", Text(q, "RUFNAME")),
                JSONPairString("channel", Text(q, "KANAL"))});
}

// One section held in memory, so that the export can go through the rows repeatedly while it looks
// for children. A Parent of -1 marks a top-level section.
struct TSectionRow {
    int Id, Parent;
    std::string Name, Eal, Rufname, Kanal;
};

// Returns the pairs without the outer braces, because the caller may still append "subsections"
// before it closes the object.
std::string SectionJSON(const TSectionRow& s) {
    return JSONPairString("id", std::to_string(s.Id)) + "," + JSONPairString("name", s.Name) + "," +
           Key("officerInCharge", Obj({JSONPairString("name", s.Eal), JSONPairString("callsign", s.Rufname),
                                       JSONPairString("channel", s.Kanal)}));
}

// --- import ---------------------------------------------------------------------------------

const json* Walk(const json& root, std::initializer_list<const char*> path) {
    // Follows the keys down from the root and gives nullptr as soon as a step is missing or its
    // holder is not an object. A key that is present with the value null gives a pointer to that
    // null, not nullptr. The pointer refers into the document, so the document must outlive it.
    const json* v = &root;
    for (const char* step : path) {
        if (!v->is_object()) return nullptr;
        auto it = v->find(step);
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v;
}

// A value as the document's text: strings without quotes ("&lt;" and "&gt;" as the writer escapes
// "<" and ">"), numbers and Booleans as written, null or missing as "".
std::string ValueText(const json* v) {
    if (!v || v->is_null()) return std::string();
    if (v->is_string()) return JSONUnescapeEntities(v->get_ref<const std::string&>());
    // Because numbers are dumped, an "issi" written as 4711 or as "4711" gives the same text. An
    // object or array in this place comes out as its JSON text.
    return v->dump();
}

// Works on elements of any kind: a journal row that is a bare number, for example, gives "" for
// each key instead of raising.
std::string Str(const json& root, std::initializer_list<const char*> path) {
    return ValueText(Walk(root, path));
}

// Crew numbers may arrive as text with blanks around them: " 3 " gives 3, while an empty or
// unreadable text gives 0.
int WholeNumber(const std::string& text) {
    return StrToIntDef(Trim(text), 0);
}

// At most the first 15 characters are parsed, with a dot as the decimal sign. Text that cannot be
// read gives 0, so a missing coordinate is stored as 0 and not as NULL.
double Coordinate(const std::string& text) {
    return TryStrToFloatDot(Utf8Copy(text, 15)).value_or(0);
}

// The journal types of the exchange as the server's.
std::string JournalType(std::string typ) {
    // The replacements run one after another on the same text. This works because none of the
    // German words contains a search word of a later step. A type without any of the four words
    // passes through unchanged, so types that already have the server's names survive.
    typ = ReplaceAll(typ, "LOG", "Dokumentation");
    typ = ReplaceAll(typ, "REQUEST", "Anforderung");
    typ = ReplaceAll(typ, "SITUATION", "Lagemeldung");
    return ReplaceAll(typ, "INFO", "Meldung");
}

// Lets the import loops run over a missing or wrongly typed list as if it were empty. The empty
// array is static because the function returns a reference, which must stay valid after the call.
const json& ArrayOrEmpty(const json* v) {
    static const json empty = json::array();
    return v && v->is_array() ? *v : empty;
}

// Carries what the recursive section import needs on every level. Enr must be set to the new
// mission's number before ImportSection is called, since it goes into the rows and into the unit
// markers. The connection is held by reference and must outlive the object.
class TIEFImport {
public:
    TIEFImport(TDBConnection& conn) : FConn(conn), FSections(conn, "einsatzabschnitte") {}

    int Enr = 0;

    // One section and, at any depth, its subsections.
    void ImportSection(const json& el, int parent, int depth) {
        // Bounds the recursion, as the nesting comes from the file. Top-level sections have depth
        // 0, so 65 levels pass and the next one is refused.
        if (depth > 64) throw TRefusal("Ungültiger Aufruf: Abschnitte zu tief verschachtelt");
        TQuery q(FConn,
                 "INSERT INTO EINSATZABSCHNITTE (EINSATZNUMMER, BEZEICHNUNG, EAL, KANAL, RUFNAME, PARENT) "
                 "VALUES (:enr, :name, :eal, :kanal, :rufname, :parent) RETURNING ID");
        q.ParamByName("enr").SetInteger(Enr);
        q.ParamByName("name").SetString(
            CutImportText(Str(el, {"name"}), 200, "einsatzabschnitte", "BEZEICHNUNG"));
        q.ParamByName("eal").SetString(FSections.Cut("EAL", Str(el, {"officerInCharge", "name"})));
        q.ParamByName("kanal").SetString(FSections.Cut("KANAL", Str(el, {"officerInCharge", "channel"})));
        q.ParamByName("rufname").SetString(
            FSections.Cut("RUFNAME", Str(el, {"officerInCharge", "callsign"})));
        q.ParamByName("parent").SetInteger(parent);
        // Opened like a query because RETURNING hands back the new ID, which is needed both for
        // the units and as the parent of the subsections.
        q.Open();
        int id = q.Field(0).AsInteger();
        // Swaps the temporary marker of the units for the real section ID. In mission 12, a unit
        // of file section "3" carries "12_3"; if the section is stored with ID 57, the unit then
        // holds "57". Without the prefix, a later file section numbered 57 would match those units
        // again and take them over.
        TQuery remap(
            FConn,
            "UPDATE EINSATZMITTEL SET ABSCHNITT = :id WHERE EINSATZNUMMER = :enr AND ABSCHNITT = :marke");
        remap.ParamByName("id").SetString(std::to_string(id));
        remap.ParamByName("enr").SetInteger(Enr);
        remap.ParamByName("marke").SetString(std::to_string(Enr) + "_" + Str(el, {"id"}));
        remap.ExecSQL();
        // The children follow after their parent's insert, since its new ID is their PARENT.
        for (const auto& sub : ArrayOrEmpty(Walk(el, {"subsections"}))) ImportSection(sub, id, depth + 1);
    }

private:
    TDBConnection& FConn;
    TImportColumns FSections;
};

} // namespace

// Builds the document from separate queries for the mission, its command section, journal, units
// and sections. An unknown number is not an error: it gives empty texts, zero values and empty
// lists.
std::string IEFExport(TDBConnection& conn, int enr) {
    TQuery e(conn,
             "SELECT INTERNE_NUMMER, EINSATZNUMMER, EROEFF, STICHWORT_KLARTEXT, SCHLAGWORT, MELDUNG, "
             "MELDENDER, MELDEWEG_TELEFON, STRASSE, HAUSNUMMER, ORT, OBJEKTNAME, ORTSTEIL, KOORDX, KOORDY "
             "FROM EINSAETZE WHERE EINSATZNUMMER = :enr");
    e.ParamByName("enr").SetInteger(enr);
    e.Open();
    // The officer in charge of the mission is taken from the section named "Einsatzleitung"; with
    // several of that name, the lowest ID wins.
    TQuery el(
        conn,
        "SELECT EAL, RUFNAME, KANAL FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER = :enr AND BEZEICHNUNG = "
        "'Einsatzleitung' ORDER BY ID LIMIT 1");
    el.ParamByName("enr").SetInteger(enr);
    el.Open();

    auto f = [&](const char* c) { return Text(e, c); };
    auto num = [&](const char* c) { return e.Eof() ? 0.0 : e.FieldByName(c).AsFloat(); };
    std::string basic = "{" + JSONPairString("externalNumber", f("INTERNE_NUMMER")) + "," +
                        JSONPairString("externalId", f("EINSATZNUMMER")) + "," +
                        JSONPairUnixTime("alarmTime", e.Eof() ? 0.0 : e.FieldByName("EROEFF").AsDateTime()) +
                        "," + JSONPairString("keyword", f("STICHWORT_KLARTEXT")) + "," +
                        JSONPairString("phrase", f("SCHLAGWORT")) + "," +
                        JSONPairString("situation", f("MELDUNG"));
    // Without such a section the key is left out altogether, rather than written with empty names.
    if (!el.Eof()) basic += "," + Key("officerInCharge", OfficerPairs(el));
    basic += "," + Key("reporter", Obj({JSONPairString("name", f("MELDENDER")),
                                        JSONPairString("phone", f("MELDEWEG_TELEFON"))}));
    // The separators of completeAddress are fixed: "Ring", "4" and "Ulm" give "Ring 4, Ulm", and
    // three empty fields still give " , ". KOORDY is the latitude and KOORDX the longitude, the
    // same pairing the import uses.
    basic +=
        "," +
        Key("location",
            Obj({JSONPairString("completeAddress", f("STRASSE") + " " + f("HAUSNUMMER") + ", " + f("ORT")),
                 Key("detailedAddress",
                     Obj({JSONPairString("objectName", f("OBJEKTNAME")),
                          JSONPairString("street", f("STRASSE")),
                          JSONPairString("housenumber", f("HAUSNUMMER")), JSONPairString("city", f("ORT")),
                          JSONPairString("district", f("ORTSTEIL"))})),
                 Key("geoLocation",
                     Obj({JSONPairFloat("lat", num("KOORDY")), JSONPairFloat("lon", num("KOORDX"))}))}));
    basic += "}";

    std::string journal = "[";
    {
        // The aliases are the keys the import reads from each journal row, so renaming one breaks
        // the round trip. They stand in backticks because words such as "from" and "to" are
        // reserved in SQL.
        TQuery j(
            conn,
            "SELECT VERLAUFID AS `number`, TYP AS `type`, ADD_TIMESTAMP AS `time`, VON AS `from`, AN AS "
            "`to`, EINTRAG AS `text`, ADD_USER AS `editor` FROM EINSATZVERLAUF WHERE EINSATZNUMMER = :enr "
            "ORDER BY ID");
        j.ParamByName("enr").SetInteger(enr);
        j.Open();
        for (bool first = true; !j.Eof(); j.Next(), first = false) {
            std::string row = QueryRowToJSON(j);
            // An empty row text would leave two commas in a row or a stray one, so an empty object
            // takes its place.
            journal += (first ? "" : ",") + (row.empty() ? std::string("{}") : row);
        }
    }
    journal += "]";

    std::string units = "[";
    {
        // The radio number comes from a subselect with LIMIT 1 instead of a join, so a unit with
        // several primary devices is still listed once and a unit without any is not dropped.
        TQuery u(
            conn,
            "SELECT M.RUFNAME, M.BESATZUNG_1, M.BESATZUNG_2, M.BESATZUNG_3, M.BESATZUNG_PA, M.TYP, (SELECT "
            "T.ISSI FROM TETRA_ENDGERAETE T WHERE T.RUFNAME = M.RUFNAME AND T.PRIMAER = 1 ORDER BY T.ID "
            "LIMIT 1) AS ISSI, M.ABSCHNITT FROM EINSATZMITTEL M WHERE M.EINSATZNUMMER = :enr ORDER BY "
            "M.RUFNAME");
        u.ParamByName("enr").SetInteger(enr);
        u.Open();
        for (bool first = true; !u.Eof(); u.Next(), first = false) {
            auto t = [&](const char* c) { return u.FieldByName(c).AsString(); };
            units += (first ? "" : ",") +
                     Obj({JSONPairString("callsign", t("RUFNAME")),
                          Key("tacticalForce", Obj({JSONPairString("leader", t("BESATZUNG_1")),
                                                    JSONPairString("subleader", t("BESATZUNG_2")),
                                                    JSONPairString("worker", t("BESATZUNG_3")),
                                                    JSONPairString("scba", t("BESATZUNG_PA"))})),
                          JSONPairString("type", t("TYP")),
                          Key("primaryRadio", Obj({JSONPairString("issi", t("ISSI"))})),
                          JSONPairString("sectionId", t("ABSCHNITT"))});
        }
    }
    units += "]";

    std::string sections = "[";
    {
        TQuery s(
            conn,
            "SELECT ID, PARENT, BEZEICHNUNG, EAL, RUFNAME, KANAL FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER "
            "= :enr ORDER BY ID");
        s.ParamByName("enr").SetInteger(enr);
        s.Open();
        // A top-level sector has no parent: NULL (as the sector actions write it) or -1.
        std::vector<TSectionRow> rows;
        for (; !s.Eof(); s.Next())
            rows.push_back({s.FieldByName("ID").AsInteger(),
                            s.FieldByName("PARENT").IsNull() ? -1 : s.FieldByName("PARENT").AsInteger(),
                            s.FieldByName("BEZEICHNUNG").AsString(), s.FieldByName("EAL").AsString(),
                            s.FieldByName("RUFNAME").AsString(), s.FieldByName("KANAL").AsString()});
        bool first = true;
        // Goes through the rows once for the top level and again for the direct children of each.
        // Rows (1, parent -1), (2, parent 1) and (3, parent -1) give section 1 with 2 under
        // "subsections", then section 3. Both levels keep the ID order of the query.
        for (const auto& top : rows) {
            if (top.Parent != -1) continue;
            std::string children;
            for (const auto& c : rows)
                if (c.Parent == top.Id)
                    children += (children.empty() ? "" : ",") + ("{" + SectionJSON(c) + "}");
            sections += (first ? "" : ",") +
                        ("{" + SectionJSON(top) +
                         (children.empty() ? "" : "," + Key("subsections", "[" + children + "]")) + "}");
            first = false;
        }
    }
    sections += "]";

    return "{" + JSONPairString("version", "0.2") + ",  " + Key("basicData", basic) + "," +
           Key("journal", journal) + "," + Key("units", units) + "," + Key("sections", sections) + "}";
}

// Returns the new mission number as text. A document that cannot be used raises TRefusal, and
// since the telegrams are appended at the very end, the caller's list is unchanged whenever an
// exception leaves this function.
std::string IEFImport(TDBConnection& conn, std::string_view document, std::vector<std::string>& telegrams) {
    // A UTF-8 byte order mark is not part of the JSON text. Just the view is moved; the caller's
    // data stays as it is.
    if (document.size() >= 3 && document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
    // Checked ahead of the parser, so that a file in another encoding is refused with that reason
    // and not as broken JSON.
    if (!IsValidUtf8(document)) throw TRefusal("Ungültiger Aufruf: Die IEF-Datei ist nicht in UTF-8 kodiert");
    json doc = ParseJSONGuarded(document);
    // Valid JSON whose root is an array or a bare value is refused as well, because the sections
    // are looked up by key.
    if (doc.is_discarded() || !doc.is_object())
        throw TRefusal("Ungültiger Aufruf: Die IEF-Datei ist kein gültiges JSON-Dokument");

    std::vector<std::string> list;
    std::string n = RunWriteTransaction(conn, [&] {
        // Starts from an empty list, so a repeated run of this body would not announce the same
        // changes twice.
        list.clear();
        TImportColumns einsatz(conn, "einsaetze"), verlauf(conn, "einsatzverlauf"),
            mittel(conn, "einsatzmittel");
        TIEFImport im(conn);
        {
            // the reader of the format looks for "externalID" and "lng", its writer writes "externalId" and
            // "lon"
            const json* ext = Walk(doc, {"basicData", "externalID"});
            // The second spelling is tried when the first key is missing. A first key that is
            // present but null counts as found and gives an empty number.
            if (!ext) ext = Walk(doc, {"basicData", "externalId"});
            const json* lng = Walk(doc, {"basicData", "location", "geoLocation", "lng"});
            if (!lng) lng = Walk(doc, {"basicData", "location", "geoLocation", "lon"});
            // This insert has to come first: it returns the mission number that journal, units,
            // sections and telegrams refer to.
            TQuery q(
                conn,
                "INSERT INTO EINSAETZE (STATUS, INTERNE_NUMMER, STICHWORT_KLARTEXT, SCHLAGWORT, MELDUNG, "
                "MELDENDER, MELDEWEG_TELEFON, ORT, KOORDY, KOORDX) VALUES ('Alarmiert', :nummer, :stichwort, "
                ":schlagwort, :meldung, :meldender, :telefon, :ort, :koordy, :koordx) RETURNING "
                "EINSATZNUMMER");
            q.ParamByName("nummer").SetString(einsatz.Cut("INTERNE_NUMMER", ValueText(ext)));
            q.ParamByName("stichwort")
                .SetString(einsatz.Cut("STICHWORT_KLARTEXT", Str(doc, {"basicData", "keyword"})));
            q.ParamByName("schlagwort")
                .SetString(einsatz.Cut("SCHLAGWORT", Str(doc, {"basicData", "phrase"})));
            q.ParamByName("meldung").SetString(einsatz.Cut("MELDUNG", Str(doc, {"basicData", "situation"})));
            q.ParamByName("meldender")
                .SetString(einsatz.Cut("MELDENDER", Str(doc, {"basicData", "reporter", "name"})));
            q.ParamByName("telefon").SetString(
                einsatz.Cut("MELDEWEG_TELEFON", Str(doc, {"basicData", "reporter", "phone"})));
            // The complete address line goes into ORT as one text; the parts under
            // "detailedAddress" are not read.
            q.ParamByName("ort").SetString(
                einsatz.Cut("ORT", Str(doc, {"basicData", "location", "completeAddress"})));
            q.ParamByName("koordy").SetFloat(
                Coordinate(Str(doc, {"basicData", "location", "geoLocation", "lat"})));
            q.ParamByName("koordx").SetFloat(Coordinate(ValueText(lng)));
            q.Open();
            im.Enr = q.Field(0).AsInteger();
        }
        const int enr = im.Enr;
        std::string n = std::to_string(enr);
        list.push_back("EINSATZ|NEW|" + n);

        {
            // One statement serves all rows. Each pass sets every parameter again, so no value is
            // carried over from the row before.
            TQuery q(conn, "INSERT INTO EINSATZVERLAUF (ADD_TIMESTAMP, ADD_USER, VERLAUFID, EINSATZNUMMER, "
                           "TYP, VON, AN, "
                           "EINTRAG) VALUES (:zeit, :benutzer, :verlaufid, :enr, :typ, :von, :an, :eintrag)");
            for (const auto& row : ArrayOrEmpty(Walk(doc, {"journal"}))) {
                auto secs = TryStrToInt64(Str(row, {"time"}));
                // The time is read as whole Unix seconds; a missing or unreadable one becomes the
                // current time. The test asks whether a number was read, not whether it is
                // nonzero, so "0" stands for 1 January 1970.
                q.ParamByName("zeit").SetDateTime(secs ? UnixToDateTime(*secs) : Now());
                // The prefix shows that the entry came from an import. It counts towards the limit
                // of 20, which leaves 16 characters for the editor.
                q.ParamByName("benutzer")
                    .SetString(
                        CutImportText("IEF " + Str(row, {"editor"}), 20, "einsatzverlauf", "ADD_USER"));
                q.ParamByName("verlaufid").SetString(verlauf.Cut("VERLAUFID", Str(row, {"number"})));
                q.ParamByName("enr").SetInteger(enr);
                q.ParamByName("typ").SetString(verlauf.Cut("TYP", JournalType(Str(row, {"type"}))));
                q.ParamByName("von").SetString(verlauf.Cut("VON", Str(row, {"from"})));
                q.ParamByName("an").SetString(verlauf.Cut("AN", Str(row, {"to"})));
                q.ParamByName("eintrag").SetString(Str(row, {"text"}));
                q.ExecSQL();
            }
        }

        {
            TQuery find(conn, "SELECT RUFNAME FROM EINSATZMITTEL WHERE RUFNAME = :ruf");
            // The update part changes nothing; it turns a key collision into a no-op. That can
            // happen when a callsign is too long for the column: the search uses the full text,
            // but the row to be created has the shortened one, which may already exist.
            TQuery create(
                conn,
                "INSERT INTO EINSATZMITTEL (RUFNAME, TYP, FMSKENNUNG, FREMDFAHRZEUG) VALUES (:ruf, :typ, "
                ":fms, 1) ON DUPLICATE KEY UPDATE RUFNAME = RUFNAME");
            // The condition on EINSATZNUMMER takes free units only, so an import does not pull a
            // unit away from a mission it is already assigned to.
            TQuery assign(
                conn, "UPDATE EINSATZMITTEL SET EINSATZ = :enr, EINSATZNUMMER = :enr, ABSCHNITT = :marke, "
                      "BESATZUNG_1 = :b1, BESATZUNG_2 = :b2, BESATZUNG_3 = :b3, BESATZUNG_GES = :ges, "
                      "BESATZUNG_PA = :pa WHERE RUFNAME = :ruf AND EINSATZNUMMER IS NULL");
            TQuery deploy(
                conn,
                "INSERT INTO EM_EINSAETZE (EINSATZNUMMER, RUFNAME, BESATZUNG_1, BESATZUNG_2, BESATZUNG_3, "
                "BESATZUNG_GES, BESATZUNG_PA) VALUES (:enr, :ruf, :b1, :b2, :b3, :ges, :pa)");
            for (const auto& unit : ArrayOrEmpty(Walk(doc, {"units"}))) {
                const std::string callsign = Str(unit, {"callsign"});
                // RUFNAME identifies the unit in all four statements, so an entry without a
                // callsign cannot be stored.
                if (callsign.empty()) continue;
                const std::string ruf = mittel.Cut("RUFNAME", callsign);
                find.ParamByName("ruf").SetString(callsign);
                find.Open();
                if (find.Eof()) {
                    create.ParamByName("ruf").SetString(ruf);
                    create.ParamByName("typ").SetString(mittel.Cut("TYP", Str(unit, {"type"})));
                    create.ParamByName("fms").SetString(
                        mittel.Cut("FMSKENNUNG", Str(unit, {"primaryRadio", "issi"})));
                    create.ExecSQL();
                }
                // Closed so that the next unit can set the parameter and open the query afresh.
                find.Close();
                int b1 = WholeNumber(Str(unit, {"tacticalForce", "leader"}));
                int b2 = WholeNumber(Str(unit, {"tacticalForce", "subleader"}));
                int b3 = WholeNumber(Str(unit, {"tacticalForce", "worker"}));
                int pa = WholeNumber(Str(unit, {"tacticalForce", "scba"}));
                // Widened before the first addition, since the numbers come from the file and two
                // of 2000000000 would already overflow an int. Leader 1, subleader 1 and worker 4
                // give 6; the "scba" number is not added.
                int64_t ges = int64_t(b1) + b2 + b3;
                // Both statements share these parameters. The section marker exists in the first
                // one alone and is therefore set after the loop.
                for (TQuery* q : {&assign, &deploy}) {
                    q->ParamByName("enr").SetInteger(enr);
                    q->ParamByName("ruf").SetString(ruf);
                    q->ParamByName("b1").SetInteger(b1);
                    q->ParamByName("b2").SetInteger(b2);
                    q->ParamByName("b3").SetInteger(b3);
                    q->ParamByName("ges").SetInteger(ges);
                    q->ParamByName("pa").SetInteger(pa);
                }
                // A temporary marker, as the sections have no IDs yet: mission 12 and sectionId
                // "3" give "12_3". ImportSection builds the same text to find the unit.
                assign.ParamByName("marke").SetString(
                    mittel.Cut("ABSCHNITT", n + "_" + Str(unit, {"sectionId"})));
                assign.ExecSQL();
                // The deployment row is written when the unit was really assigned. A callsign
                // listed twice in the file gets one row, because the second update finds
                // EINSATZNUMMER already set.
                if (assign.RowsAffected() > 0) deploy.ExecSQL();
                list.push_back("UPDATE|EMITTEL|" + callsign);
            }
        }

        // Has to run after the units, whose markers it resolves. The parent -1 is what the export
        // recognises as top level.
        for (const auto& section : ArrayOrEmpty(Walk(doc, {"sections"}))) im.ImportSection(section, -1, 0);

        // Clears markers that no section has resolved, such as "12_" from a unit without a
        // sectionId. The prefix is compared with LEFT because "_" is a wildcard in LIKE: the
        // pattern "12_%" would also match a real section ID such as 125.
        TQuery clean(
            conn, "UPDATE EINSATZMITTEL SET ABSCHNITT = NULL WHERE EINSATZNUMMER = :enr AND LEFT(ABSCHNITT, "
                  "CHAR_LENGTH(:prefix)) = :prefix");
        clean.ParamByName("enr").SetInteger(enr);
        clean.ParamByName("prefix").SetString(n + "_");
        clean.ExecSQL();
        return n;
    });
    // Done after the transaction has returned, so that clients are not told of a mission whose
    // import failed.
    telegrams.insert(telegrams.end(), list.begin(), list.end());
    return n;
}

} // namespace vyx
