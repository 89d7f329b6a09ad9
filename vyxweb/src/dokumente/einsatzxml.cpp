/*
 * Writes an incident with its dependent rows as one XML document and reads such a document back as
 * a new incident. Export turns the rows of kSelections into elements. Import inserts the head
 * first, because its generated number goes into the other rows, then detail rows and units, then
 * sections. Section ids change on import, so references first carry a marker made from the old id,
 * which ImportXMLAbschnitt replaces and ClearMarkers removes where no section came. Failed rows
 * become restrictions in the import note; telegrams are collected and sent after the transaction.
 */
#include "dokumente/einsatzxml.h"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "common/siegel.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "dokumente/importspalten.h"

namespace vyx {

namespace {

// --- export ---------------------------------------------------------------------------------

struct TSelection {
    const char* Element;
    const char* SQL;
};

// The statements run in this order and share the parameter :enr. The LEFT JOIN keeps an assignment
// whose unit has no row in EINSATZMITTEL. Closed sections are left out although other rows may
// still refer to them; ClearMarkers deals with that on import.
const TSelection kSelections[] = {
    {"einsatzkopf", "SELECT * FROM EINSAETZE WHERE EINSATZNUMMER = :enr"},
    {"patienten", "SELECT * FROM PATIENTEN WHERE EINSATZNUMMER = :enr ORDER BY ID"},
    {"massnahmen", "SELECT * FROM MASSNAHMEN WHERE EINSATZNUMMER = :enr ORDER BY ID"},
    {"rueckmeldungen", "SELECT * FROM RUECKMELDUNGEN WHERE EINSATZNUMMER = :enr ORDER BY ID"},
    {"einsatzmittel",
     "SELECT E.*, M.STATUS, M.AUFTRAG, M.ABSCHNITT FROM EM_EINSAETZE E LEFT JOIN EINSATZMITTEL M "
     "ON M.RUFNAME = E.RUFNAME WHERE E.EINSATZNUMMER = :enr ORDER BY E.ID"},
    {"einsatzverlauf", "SELECT * FROM EINSATZVERLAUF WHERE EINSATZNUMMER = :enr ORDER BY ID"},
    {"einsatzabschnitte",
     "SELECT * FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER = :enr AND CLOSE_TIME IS NULL ORDER BY ID"},
    {"ea_schaeden", "SELECT * FROM EA_SCHAEDEN WHERE EINSATZNUMMER = :enr ORDER BY ID"},
    {"ressourcen_einsatz", "SELECT * FROM RESSOURCEN_EINSATZ WHERE EINSATZNUMMER = :enr ORDER BY ID"},
};

bool IsRealType(TFieldType t) {
    return t == TFieldType::ftFloat || t == TFieldType::ftSingle || t == TFieldType::ftFMTBcd;
}

// The column's text in the server's regional form; date-times always with their time, so that the
// reader takes them as date-times again.
std::string ValueText(TField& f) {
    // NULL and an empty text both end as an empty element, and Bind reads that as NULL.
    if (f.IsNull()) return std::string();
    switch (f.DataType()) {
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
        return FormatDateTime("dd.mm.yyyy hh:nn:ss", f.AsDateTime());
    default:
        break;
    }
    std::string s = f.AsString();
    // A coordinate column gets a decimal point whatever the regional form: "48,137" is written as
    // "48.137". The column's name decides, and columns that are not of a real type stay as they
    // are.
    if (IsRealType(f.DataType()) && ContainsText(LowerCase(f.FieldName()), "koord")) {
        size_t comma = s.find(',');
        if (comma != std::string::npos) s[comma] = '.';
    }
    return s;
}

// --- import ---------------------------------------------------------------------------------

const char* const kDetailTables[] = {"patienten",   "massnahmen",     "ressourcen_einsatz",
                                     "ea_schaeden", "rueckmeldungen", "einsatzverlauf"};

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// State of one import run, shared by the functions below. It keeps references to the connection
// and the telegram list, so both must outlive it.
class TXMLImport {
public:
    TXMLImport(TDBConnection& conn, std::vector<std::string>& telegrams)
        : FConn(conn), FTelegrams(telegrams) {}

    // -1 until the head row is stored; the row functions return at once on it, since their rows
    // would have no incident.
    int Enr = -1;
    std::vector<std::string> Restrictions;

    // Reads a table's columns once per run. They stay in place until the import object goes, so
    // TColumnValue may point into them.
    const TImportColumns& Columns(const std::string& table) {
        auto& c = FColumns[table];
        if (!c) c = std::make_unique<TImportColumns>(FConn, table);
        return *c;
    }

    // Keeps the telegram for the caller; nothing may be sent while the transaction can still fail.
    void Telegram(std::string t) { FTelegrams.push_back(std::move(t)); }
    TDBConnection& Conn() { return FConn; }

    // Binds a value of the document to a parameter by the target column's type.
    void Bind(TParam& p, const TImportColumns& cols, const TFieldDef& col, const std::string& raw) {
        if (raw.empty()) {
            p.Clear();
            return;
        }
        if (IsTemporalType(col.DataType)) {
            SetParamFromXMLValue(p, raw);
            // an old document writes a midnight without its time
            if (!p.IsNull() && p.Value().Kind() == TValue::TKind::Text) {
                if (auto dt = TryStrToDateTime(p.Value().S())) p.SetDateTime(*dt);
            }
            return;
        }
        std::string text = DecodeXMLValue(raw);
        if (IsRealType(col.DataType)) {
            if (auto f = TryStrToFloat(text)) {
                p.SetFloat(*f);
                return;
            }
            if (auto f = TryStrToFloatDot(text)) {
                p.SetFloat(*f);
                return;
            }
        }
        p.SetString(cols.Cut(col.Name, std::move(text)));
    }

    // The children that name a column of the table, in document order, first of a name only.
    struct TColumnValue {
        const TFieldDef* Column;
        std::string Raw;
    };
    // Names in skip must be lower case, as the child's name is lowered before the lookup. A child
    // that names no column is passed over, so a document from a server with other columns can
    // still be read.
    std::vector<TColumnValue> CopiedColumns(const TXMLElement& row, const TImportColumns& cols,
                                            const std::set<std::string>& skip,
                                            const std::set<std::string>& taken = {}) {
        std::vector<TColumnValue> r;
        std::set<std::string> seen = taken;
        for (const auto& child : row.Children) {
            std::string name = LowerCase(child.Name);
            if (skip.count(name) || seen.count(name)) continue;
            const TFieldDef* def = cols.Find(name);
            if (!def) continue;
            seen.insert(name);
            r.push_back({def, XMLElementText(child)});
        }
        return r;
    }

    // INSERT of the leading fixed columns (bound by the caller) and the copied ones (bound here).
    std::unique_ptr<TQuery> InsertStatement(const TImportColumns& cols, const std::vector<std::string>& fixed,
                                            const std::vector<TColumnValue>& copied, const char* returning) {
        // A fixed column's name is also its placeholder, a copied one gets :p with its index:
        // EINSATZNUMMER, PARENT and two copied columns give VALUES (:EINSATZNUMMER, :PARENT, :p0,
        // :p1). Fixed columns must be in the skip set of CopiedColumns, or the INSERT could name a
        // column twice.
        std::string names, values;
        for (const auto& f : fixed) {
            if (!names.empty()) names += ", ", values += ", ";
            names += QuoteIdentifier(f);
            values += ":" + f;
        }
        for (size_t i = 0; i < copied.size(); ++i) {
            if (!names.empty()) names += ", ", values += ", ";
            names += QuoteIdentifier(copied[i].Column->Name);
            values += ":p" + std::to_string(i);
        }
        std::string sql =
            "INSERT INTO " + QuoteIdentifier(cols.Table()) + " (" + names + ") VALUES (" + values + ")";
        // With a RETURNING column the caller has to use Open and read field 0; without one,
        // ExecSQL.
        if (returning) sql += std::string(" RETURNING ") + returning;
        auto q = std::make_unique<TQuery>(FConn, sql);
        for (size_t i = 0; i < copied.size(); ++i)
            Bind(q->ParamByName("p" + std::to_string(i)), cols, *copied[i].Column, copied[i].Raw);
        return q;
    }

    std::map<int, int> Sections; // old id -> new id

private:
    TDBConnection& FConn;
    std::vector<std::string>& FTelegrams;
    std::map<std::string, std::unique_ptr<TImportColumns>> FColumns;
};

// A section reference of the document as a whole number; -1 when there is none.
int OldSectionId(const std::string& raw) {
    // Numbers below 0 count as none too, so "-1" and a text that is no number give the same
    // result.
    auto v = TryStrToInt(Trim(DecodeXMLValue(raw)));
    return v && *v >= 0 ? *v : -1;
}

// Stands in for a section id until the section is imported: old id 0 gives -100, 7 gives -107. The
// results lie at -100 or lower, apart from -1 for none and from ids of 0 and more, which
// ClearMarkers relies on.
int SectionMarker(int oldId) {
    return -oldId - 100;
}

int ImportXMLEinsatzkopf(TXMLImport& im, const TXMLElement& kopf) {
    const auto& cols = im.Columns("einsaetze");
    // Every import is an incident of its own with a new UNIQUE_ID (the column's default); the file's id
    // becomes the EXTERNAL_ID when the table has that column and the file names none.
    std::set<std::string> skip = {"einsatznummer", "vyxcsrvid",  "vyxcid",
                                  "vyxcuser",      "lastchange", "unique_id"};
    std::vector<std::string> fixed;
    const std::string fileId = Trim(DecodeXMLValue(XMLChildValue(kopf.Children, "unique_id", "")));
    const TFieldDef* external = cols.Find("external_id");
    // The file's id is used only if it fits the column whole, counted in characters; a shortened
    // id would no longer identify the incident. Size 0 is taken as no limit.
    if (!fileId.empty() && external &&
        Trim(DecodeXMLValue(XMLChildValue(kopf.Children, "external_id", ""))).empty() &&
        (external->Size == 0 || Utf8Length(fileId) <= size_t(external->Size))) {
        // The document may hold an empty external_id element; without the skip the column would
        // appear twice in the INSERT.
        skip.insert("external_id");
        fixed.push_back("EXTERNAL_ID");
    }
    auto copied = im.CopiedColumns(kopf, cols, skip);
    if (copied.empty()) return -1;
    auto q = im.InsertStatement(cols, fixed, copied, "EINSATZNUMMER");
    if (!fixed.empty()) q->ParamByName("EXTERNAL_ID").SetString(fileId);
    q->Open();
    int enr = q->Field(0).AsInteger();
    // An open incident starts at 'Erfasst' whatever the file says, a closed one stays closed. NULL
    // needs its own test because NULL <> 'Geschlossen' is not true in SQL.
    TQuery status(im.Conn(), "UPDATE EINSAETZE SET STATUS = 'Erfasst' WHERE EINSATZNUMMER = :enr AND "
                             "(STATUS IS NULL OR STATUS <> 'Geschlossen')");
    status.ParamByName("enr").SetInteger(enr);
    status.ExecSQL();
    im.Telegram("EINSATZ|NEW|" + std::to_string(enr));
    return enr;
}

std::string DetailRestriction(const std::string& table, const std::string& id) {
    static const std::map<std::string, std::string> kinds = {
        {"ea_schaeden", "Schaden"},          {"patienten", "Patient"},
        {"ressourcen_einsatz", "Ressource"}, {"massnahmen", "Maßnahme"},
        {"rueckmeldungen", "Rückmeldung"},   {"einsatzverlauf", "Einsatztagebucheintrag"}};
    auto it = kinds.find(table);
    return (it == kinds.end() ? table : it->second) + " mit Ursprungs-ID " + Quoted(id) +
           " konnte nicht importiert werden.";
}

void ImportXMLDetailRow(const TXMLElement& row, TXMLImport& im, const std::string& table) {
    if (im.Enr == -1) return;
    std::string originId = DecodeXMLValue(XMLChildValue(row.Children, "id", "n/a"));
    try {
        const auto& cols = im.Columns(table);
        std::set<std::string> skip = {"einsatznummer", "vyxcsrvid", "vyxcid", "vyxcuser", "id", "unique_id"};
        std::string refColumn;
        int none = -1;
        bool noneIsNull = false;
        if (table == "ea_schaeden") {
            refColumn = "EA_ID";
            noneIsNull = true;
        } else if (table == "patienten") {
            refColumn = "ABSCHNITT_ID";
            noneIsNull = true;
        } else if (table == "ressourcen_einsatz") {
            refColumn = "ABSCHNITT_ID";
        }
        std::vector<std::string> fixed = {"EINSATZNUMMER"};
        if (!refColumn.empty()) {
            skip.insert(LowerCase(refColumn));
            fixed.push_back(refColumn);
        }
        auto copied = im.CopiedColumns(row, cols, skip);
        auto q = im.InsertStatement(cols, fixed, copied, nullptr);
        q->ParamByName("EINSATZNUMMER").SetInteger(im.Enr);
        if (!refColumn.empty()) {
            // The sections come after the detail rows, so their new ids are not known yet: old
            // section 7 is written as -107, and Remap exchanges it later.
            int old = OldSectionId(XMLChildValue(row.Children, refColumn, ""));
            TParam& p = q->ParamByName(refColumn);
            if (old >= 0)
                p.SetInteger(SectionMarker(old));
            else if (noneIsNull)
                p.Clear();
            else
                p.SetInteger(none);
        }
        q->ExecSQL();
    } catch (const std::exception& e) {
        // A row that fails is logged and noted but does not stop the import; the incident is
        // created without it.
        WriteLog("Fehler bei Verarbeitung von Einsatz-Element (" + table + ") bei XML-Import: " + e.what(),
                 3);
        im.Restrictions.push_back(DetailRestriction(table, originId));
    }
}

// Assigns a unit to the new incident. The document's row feeds two tables: an entry in
// EM_EINSAETZE and, for an active row, the unit's current state in EINSATZMITTEL. A unit the
// server does not know is created first; one whose EINSATZ is set is left alone.
void ImportXMLEinsatzmittel(TXMLImport& im, const TXMLElement& row) {
    if (im.Enr == -1) return;
    const auto& emCols = im.Columns("em_einsaetze");
    const auto& unitCols = im.Columns("einsatzmittel");
    int status = StrToIntDef(Trim(DecodeXMLValue(XMLChildValue(row.Children, "status", ""))), -1);
    std::string abschnitt = DecodeXMLValue(XMLChildValue(row.Children, "abschnitt", ""));
    std::string auftrag = DecodeXMLValue(XMLChildValue(row.Children, "auftrag", ""));
    bool aktiv = DecodeXMLValue(XMLChildValue(row.Children, "aktiv", "")) == "1";
    auto copied = im.CopiedColumns(
        row, emCols, {"id", "einsatznummer", "status", "abschnitt", "auftrag", "aktiv", "unique_id"});
    std::string rufname;
    std::vector<std::pair<std::string, std::string>> crew; // column of EINSATZMITTEL, value
    for (const auto& c : copied) {
        std::string lower = LowerCase(c.Column->Name);
        // Trimmed and passed through Cut for the unit table's column, because this text is the key
        // of the statements on EINSATZMITTEL that follow.
        if (lower == "rufname") rufname = unitCols.Cut("RUFNAME", Trim(DecodeXMLValue(c.Raw)));
        // Columns with "bes" in their name also go to the unit when EINSATZMITTEL has a column of
        // that name; empty values are left out so that they do not clear what the unit holds.
        if (ContainsText(lower, "bes") && !c.Raw.empty()) {
            if (const TFieldDef* u = unitCols.Find(lower)) crew.emplace_back(u->Name, DecodeXMLValue(c.Raw));
        }
    }
    if (rufname.empty()) return;
    const std::string ruf = Quoted(rufname);
    try {
        TQuery find(im.Conn(), "SELECT EINSATZ, EINSATZNUMMER FROM EINSATZMITTEL WHERE RUFNAME = :ruf");
        find.ParamByName("ruf").SetString(rufname);
        find.Open();
        bool hadNumber = false;
        int oldNumber = 0;
        if (find.Eof()) {
            // Its own try gives this failure its own message and ends the unit here: without a row
            // in EINSATZMITTEL the later updates would hit nothing.
            try {
                TQuery ins(im.Conn(), "INSERT INTO EINSATZMITTEL (RUFNAME, FREMDFAHRZEUG) VALUES (:ruf, 1)");
                ins.ParamByName("ruf").SetString(rufname);
                ins.ExecSQL();
            } catch (const std::exception& e) {
                WriteLog("Fehler bei Verarbeitung von Einsatzmittel bei XML-Import: " + std::string(e.what()),
                         3);
                im.Restrictions.push_back("Das Einsatzmittel " + ruf +
                                          " konnte nicht als Fremdfahrzeug angelegt werden.");
                im.Telegram("UPDATE|EMITTEL|" + rufname);
                return;
            }
        } else {
            if (!find.FieldByName("EINSATZ").IsNull()) {
                im.Restrictions.push_back(
                    "Das Einsatzmittel " + ruf +
                    " wurde ignoriert, da es sich noch in einem anderen Einsatz befindet.");
                im.Telegram("UPDATE|EMITTEL|" + rufname);
                return;
            }
            // A number without EINSATZ is left from an earlier assignment, which is switched to
            // AKTIV = 0 below when the unit moves on. oldNumber counts only if hadNumber is true.
            hadNumber = !find.FieldByName("EINSATZNUMMER").IsNull();
            oldNumber = find.FieldByName("EINSATZNUMMER").AsInteger();
        }
        if (aktiv) {
            TQuery upd(im.Conn(),
                       "UPDATE EINSATZMITTEL SET EINSATZ = :enr, EINSATZNUMMER = :enr, ABSCHNITT = "
                       ":abschnitt, AUFTRAG = :auftrag WHERE RUFNAME = :ruf");
            upd.ParamByName("enr").SetInteger(im.Enr);
            // The section is stored as incident number, underscore and old id: in incident 512
            // section 7 becomes "512_7". ImportXMLAbschnitt looks for exactly this text and puts
            // the new id in its place.
            if (abschnitt.empty())
                upd.ParamByName("abschnitt").Clear();
            else
                upd.ParamByName("abschnitt")
                    .SetString(unitCols.Cut("ABSCHNITT", std::to_string(im.Enr) + "_" + abschnitt));
            if (auftrag.empty())
                upd.ParamByName("auftrag").Clear();
            else
                upd.ParamByName("auftrag").SetString(unitCols.Cut("AUFTRAG", auftrag));
            upd.ParamByName("ruf").SetString(rufname);
            upd.ExecSQL();
            if (hadNumber) {
                TQuery old(im.Conn(),
                           "UPDATE EM_EINSAETZE SET AKTIV = 0 WHERE RUFNAME = :ruf AND EINSATZNUMMER = :old");
                old.ParamByName("ruf").SetString(rufname);
                old.ParamByName("old").SetInteger(oldNumber);
                old.ExecSQL();
            }
            // Separate from the update above, so that a missing or unreadable status leaves the
            // unit's own one untouched.
            if (status >= 0) {
                TQuery st(im.Conn(), "UPDATE EINSATZMITTEL SET STATUS = :status WHERE RUFNAME = :ruf");
                st.ParamByName("status").SetInteger(status);
                st.ParamByName("ruf").SetString(rufname);
                st.ExecSQL();
            }
        }
        auto q = im.InsertStatement(emCols, {"EINSATZNUMMER", "AKTIV"}, copied, nullptr);
        q->ParamByName("EINSATZNUMMER").SetInteger(im.Enr);
        q->ParamByName("AKTIV").SetInteger(aktiv ? 1 : 0);
        // InsertStatement has bound the name as the document writes it; this puts the adjusted one
        // in its place so that both tables hold the same RUFNAME.
        for (size_t i = 0; i < copied.size(); ++i)
            if (LowerCase(copied[i].Column->Name) == "rufname")
                q->ParamByName("p" + std::to_string(i)).SetString(rufname);
        q->ExecSQL();
        if (aktiv && !crew.empty()) {
            std::string sets;
            for (size_t i = 0; i < crew.size(); ++i) {
                if (i) sets += ", ";
                sets += QuoteIdentifier(crew[i].first) + " = :c" + std::to_string(i);
            }
            TQuery c(im.Conn(), "UPDATE EINSATZMITTEL SET " + sets + " WHERE RUFNAME = :ruf");
            for (size_t i = 0; i < crew.size(); ++i)
                c.ParamByName("c" + std::to_string(i)).SetString(crew[i].second);
            c.ParamByName("ruf").SetString(rufname);
            c.ExecSQL();
        }
    } catch (const std::exception& e) {
        WriteLog("Fehler bei Verarbeitung von Einsatzmittel bei XML-Import: " + std::string(e.what()), 3);
        im.Restrictions.push_back(
            "Aufgrund eines Fehlers konnte das Einsatzmittel " + ruf +
            " nicht abschließend zugeordnet werden. Die Daten des Einsatzmittels und der "
            "Einsatzzuordnung sind ggf. unvollständig.");
    }
    im.Telegram("UPDATE|EMITTEL|" + rufname);
}

// Replaces a marker by the new section id in one table. A non-empty newValueText binds the id as
// text, for EINSATZMITTEL.ABSCHNITT, where the marker is text as well; otherwise newId is bound as
// a number. The statement must name :neu, :enr and :marke.
void Remap(TXMLImport& im, const char* sql, const std::string& newValueText, int newId, const TValue& marker,
           const std::string& restriction) {
    try {
        TQuery q(im.Conn(), sql);
        if (!newValueText.empty())
            q.ParamByName("neu").SetString(newValueText);
        else
            q.ParamByName("neu").SetInteger(newId);
        q.ParamByName("enr").SetInteger(im.Enr);
        q.ParamByName("marke").SetValue(marker);
        q.ExecSQL();
    } catch (const std::exception& e) {
        WriteLog("Fehler bei Verarbeitung von Abschnitt bei XML-Import: " + std::string(e.what()), 3);
        im.Restrictions.push_back(restriction);
    }
}

// Inserts a section and moves the rows that wait for it over to its new id. It has to run after
// the detail rows and units are stored, since Remap reaches only rows that already exist.
void ImportXMLAbschnitt(const TXMLElement& row, TXMLImport& im) {
    if (im.Enr == -1) return;
    int oldId = OldSectionId(XMLChildValue(row.Children, "id", ""));
    std::string name = DecodeXMLValue(XMLChildValue(row.Children, "bezeichnung", ""));
    int newId = -1;
    try {
        const auto& cols = im.Columns("einsatzabschnitte");
        auto copied = im.CopiedColumns(
            row, cols, {"einsatznummer", "vyxcsrvid", "vyxcid", "vyxcuser", "id", "parent", "unique_id"});
        auto q = im.InsertStatement(cols, {"EINSATZNUMMER", "PARENT"}, copied, "ID");
        q->ParamByName("EINSATZNUMMER").SetInteger(im.Enr);
        int oldParent = OldSectionId(XMLChildValue(row.Children, "parent", "-1"));
        int parent = -1;
        if (oldParent >= 0) {
            // A parent already imported is used directly, another one is marked. Section 9 under 4
            // gets -104 if 4 is still to come; once 4 is stored as 31, its last Remap turns -104
            // into 31.
            auto known = im.Sections.find(oldParent);
            parent = known != im.Sections.end() ? known->second : SectionMarker(oldParent);
        }
        q->ParamByName("PARENT").SetInteger(parent);
        q->Open();
        newId = q->Field(0).AsInteger();
    } catch (const std::exception& e) {
        WriteLog("Fehler bei Verarbeitung von Abschnitt bei XML-Import: " + std::string(e.what()), 3);
        im.Restrictions.push_back("Abschnitt " + Quoted(name) + " mit Ursprungs-ID " +
                                  Quoted(std::to_string(oldId)) + " konnte nicht importiert werden.");
        return;
    }
    if (oldId < 0) return;
    im.Sections[oldId] = newId;
    const TValue numeric = TValue::Int(SectionMarker(oldId));
    auto zuordnung = [&](const char* what) {
        return std::string("Die Zuordnung der ") + what + " im Abschnitt " + Quoted(name) +
               " konnte nicht korrekt durchgeführt werden.";
    };
    Remap(im, "UPDATE EINSATZMITTEL SET ABSCHNITT = :neu WHERE EINSATZNUMMER = :enr AND ABSCHNITT = :marke",
          std::to_string(newId), newId, TValue::Text(std::to_string(im.Enr) + "_" + std::to_string(oldId)),
          zuordnung("Einsatzmittel"));
    Remap(im, "UPDATE EA_SCHAEDEN SET EA_ID = :neu WHERE EINSATZNUMMER = :enr AND EA_ID = :marke", "", newId,
          numeric, zuordnung("Schäden"));
    Remap(im,
          "UPDATE RESSOURCEN_EINSATZ SET ABSCHNITT_ID = :neu WHERE EINSATZNUMMER = :enr AND ABSCHNITT_ID = "
          ":marke",
          "", newId, numeric, zuordnung("Ressourcen"));
    Remap(im, "UPDATE PATIENTEN SET ABSCHNITT_ID = :neu WHERE EINSATZNUMMER = :enr AND ABSCHNITT_ID = :marke",
          "", newId, numeric, zuordnung("Patienten"));
    Remap(im, "UPDATE EINSATZABSCHNITTE SET PARENT = :neu WHERE EINSATZNUMMER = :enr AND PARENT = :marke", "",
          newId, numeric, zuordnung("Unterabschnitte"));
}

// References to sections the document does not hold (closed before the export) get the value for none.
void ClearMarkers(TXMLImport& im) {
    // LEFT compares the prefix literally, whereas LIKE would take the underscore in "512_" as a
    // wildcard. A unit's new section id has no underscore and stays, and -1 lies above the limit
    // of -100.
    static const char* const kStatements[] = {
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement in two pieces
        "UPDATE EINSATZMITTEL SET ABSCHNITT = NULL WHERE EINSATZNUMMER = :enr AND LEFT(ABSCHNITT, "
        "CHAR_LENGTH(:prefix)) = :prefix",
        "UPDATE EA_SCHAEDEN SET EA_ID = -1 WHERE EINSATZNUMMER = :enr AND EA_ID <= -100",
        "UPDATE PATIENTEN SET ABSCHNITT_ID = NULL WHERE EINSATZNUMMER = :enr AND ABSCHNITT_ID <= -100",
        "UPDATE RESSOURCEN_EINSATZ SET ABSCHNITT_ID = -1 WHERE EINSATZNUMMER = :enr AND ABSCHNITT_ID <= -100",
        "UPDATE EINSATZABSCHNITTE SET PARENT = -1 WHERE EINSATZNUMMER = :enr AND PARENT <= -100",
    };
    for (const char* sql : kStatements) {
        TQuery q(im.Conn(), sql);
        q.ParamByName("enr").SetInteger(im.Enr);
        if (TParam* p = q.FindParam("prefix")) p->SetString(std::to_string(im.Enr) + "_");
        q.ExecSQL();
    }
}

// Records in the incident itself that it was imported and what was lost, so it has to come after
// the steps that add restrictions.
void WriteImportNote(TXMLImport& im) {
    std::string text = "Einsatz aus XML-Import erzeugt.";
    if (!im.Restrictions.empty()) {
        text += "\r\n\r\nDer Import hat folgende Einschränkungen: ";
        for (const auto& r : im.Restrictions) text += "\r\n- " + r;
    }
    TQuery q(im.Conn(), "INSERT INTO MASSNAHMEN (EINSATZNUMMER, ADD_USER, EINTRAG, CHECKSUM) VALUES (:enr, "
                        "'Import', :eintrag, SHA2(CONCAT(CURRENT_TIMESTAMP, :siegel), 256))");
    q.ParamByName("enr").SetInteger(im.Enr);
    q.ParamByName("eintrag").SetString(text);
    // The checksum input joins the user 'Import', the fixed word and the same text as EINTRAG; if
    // the user or the text changes in the row, it must change here too.
    q.ParamByName("siegel").SetString("Import" + std::string(ChecksumSiegelwort) + text);
    q.ExecSQL();
}

} // namespace

bool IsXMLDetailTable(const std::string& name) {
    for (const char* t : kDetailTables)
        if (SameText(name, t)) return true;
    return false;
}

namespace {
// Columns the exchange file does not carry: the sync's own, and the row versions this server keeps in
// tables whose rows the file has without them.
bool IsOwnColumn(const std::string& elementName, const std::string& lower) {
    if (lower == "vyxcsrvid" || lower == "vyxcuser") return true;
    if (elementName == "einsatzabschnitte") return lower == "lastchange";
    if (elementName == "ea_schaeden" || elementName == "ressourcen_einsatz")
        return lower == "lastchange_user";
    return false;
}
} // namespace

std::string RowsToXML(TQuery& q, const std::string& elementName, size_t& dropped) {
    std::string r;
    std::vector<size_t> columns;
    for (size_t i = 0; i < q.FieldCount(); ++i)
        if (!IsOwnColumn(elementName, LowerCase(q.Field(i).FieldName()))) columns.push_back(i);
    for (q.First(); !q.Eof(); q.Next()) {
        r += "<" + elementName + ">";
        for (size_t i : columns) {
            TField& f = q.Field(i);
            std::string value = EscapeXMLValue(ValueText(f), dropped);
            if (value.empty())
                r += "<" + f.FieldName() + "/>";
            else
                r += "<" + f.FieldName() + ">" + value + "</" + f.FieldName() + ">";
        }
        r += "</" + elementName + ">";
    }
    return r;
}

std::string ExportEinsatzXML(TDBConnection& conn, int einsatznummer) {
    try {
        std::string r = "<einsatzdaten>";
        size_t dropped = 0;
        for (const auto& sel : kSelections) {
            TQuery q(conn, sel.SQL);
            q.ParamByName("enr").SetInteger(einsatznummer);
            q.Open();
            try {
                r += RowsToXML(q, sel.Element, dropped);
            } catch (const std::exception& e) {
                WriteLog("Fehler beim Serialisieren von XML-Element \"" + std::string(sel.Element) +
                             "\": " + e.what(),
                         3);
                // Thrown on so that no document with a missing part is returned; the log entry
                // here names the element, the outer one the incident.
                throw;
            }
        }
        if (dropped > 0)
            WriteLog("XML-Export (ENr " + std::to_string(einsatznummer) + "): " + std::to_string(dropped) +
                         " in XML unzulässige Steuerzeichen ausgelassen",
                     4);
        return r + "</einsatzdaten>";
    } catch (const std::exception& e) {
        WriteLog("Fehler beim Exportieren der Einsatzdaten (ENr " + std::to_string(einsatznummer) +
                     "): " + e.what(),
                 3);
        throw std::runtime_error("Export der Einsatzdaten fehlgeschlagen: " + std::string(e.what()));
    }
}

std::string ExportEinsatzXML(int einsatznummer) {
    auto conn = GetDBConnection();
    return ExportEinsatzXML(*conn, einsatznummer);
}

std::string ImportEinsatzXML(TDBConnection& conn, const std::string& text,
                             std::vector<std::string>& telegrams) {
    TXMLElement root = ParseEinsatzXML(text);
    std::vector<std::string> sent;
    const int enr = RunWriteTransaction(conn, [&] {
        // Starts empty in case RunWriteTransaction calls the function again; telegrams of an
        // abandoned run would otherwise be sent too.
        sent.clear();
        TXMLImport im(conn, sent);
        for (const auto& child : root.Children) {
            // The first einsatzkopf makes the incident wherever it stands in the document; further
            // ones are ignored.
            if (!SameText(child.Name, "einsatzkopf")) continue;
            im.Enr = ImportXMLEinsatzkopf(im, child);
            break;
        }
        if (im.Enr == -1) throw TRefusal("Ungültiger Aufruf: Die Datei enthält keinen Einsatz");
        for (const auto& child : root.Children) {
            if (IsXMLDetailTable(child.Name))
                ImportXMLDetailRow(child, im, LowerCase(child.Name));
            else if (SameText(child.Name, "einsatzmittel"))
                ImportXMLEinsatzmittel(im, child);
        }
        // Pass 0 takes the sections with a parent, pass 1 the top ones. A section directly below a
        // top one is therefore first stored with a marker, and the import of its parent replaces
        // it.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& child : root.Children) {
                if (!SameText(child.Name, "einsatzabschnitte")) continue;
                bool top = XMLChildValue(child.Children, "parent", "-1") == "-1";
                if (top == (pass == 1)) ImportXMLAbschnitt(child, im);
            }
        }
        // Must not move up: before the second pass it would wipe markers that the top sections
        // still have to exchange.
        ClearMarkers(im);
        WriteImportNote(im);
        return im.Enr;
    });
    // Reached only if the transaction went through; an exception leaves the caller's list as it
    // was.
    telegrams.insert(telegrams.end(), sent.begin(), sent.end());
    return std::to_string(enr);
}

std::string ImportEinsatzXML(const std::string& text) {
    std::vector<std::string> telegrams;
    std::string enr;
    {
        // The block lets go of the connection before the telegrams go out. By then the transaction
        // is over, so a receiver that reads the database finds the new incident.
        auto conn = GetDBConnection();
        enr = ImportEinsatzXML(*conn, text, telegrams);
    }
    for (const auto& t : telegrams) sendtelegramm(t);
    return enr;
}

} // namespace vyx
