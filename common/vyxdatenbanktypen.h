#pragma once
// Records and kinds of the database component's schema upkeep and product-table helpers.

#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/proxykonfig.h"

namespace vyx {

// --- schema upkeep ---------------------------------------------------------------

enum class TDbObjektArt { doaTabelle, doaSpalte, doaTrigger };

// One object an application needs and the statement that creates it.
struct TDbSchemaSchritt {
    TDbObjektArt Art = TDbObjektArt::doaTabelle;
    std::string Tabelle;   // the table; of a column or trigger the table that holds it
    std::string Objekt;    // column or trigger name
    std::string Ddl;       // run unchanged (a trigger is renewed in place)
    std::string Zweck;     // what needs it, for the protocol
    bool Fremd = false;    // object of the product's shared core: never created here
    std::string Sollrumpf; // expected trigger body; empty: not compared
};

enum class TDbSchemaErgebnis {
    dseVorhanden,
    dseAngelegt,
    dseErneuert,
    dseFehltUngeprueft,
    dseFehltFremd,
    dseFehlgeschlagen,
};

struct TDbSchemaSchrittBefund {
    TDbSchemaSchritt Schritt;
    TDbSchemaErgebnis Ergebnis = TDbSchemaErgebnis::dseVorhanden;
    std::string Meldung;
    std::string Fehlertext; // the error's message for dseFehlgeschlagen
};

struct TDbSchemaBefund {
    bool Erfolgreich = true;
    std::vector<TDbSchemaSchrittBefund> Schritte;
    std::string Protokoll; // the steps' texts separated by CR LF
};

// Blanks, tabs and line breaks collapsed to one blank, trimmed at both ends.
std::string NormalisiereTriggerRumpf(std::string_view Rumpf);

// --- incidents -------------------------------------------------------------------

enum class TEinsatzstatus {
    esErfasst,
    esDisponiert,
    esAlarmiert,
    esBeendet,
    esUnwetter,
    esTermin,
    esGeschlossen,
    esUnbekannt,
};
using TEinsatzstatuus = std::set<TEinsatzstatus>;

// A value for a format pattern (%d takes an integer, %s a text, %f a real).
using TFormatArg = std::variant<int64_t, double, std::string>;
// The pattern filled with the values; "Format '<pattern>' ungültig oder mit Argument unverträglich" for a
// pattern that does not fit them.
std::string FormatMeldung(std::string_view Pattern, const std::vector<TFormatArg>& Args);

// The proxy settings of a WebSocket client.
struct TWebSocketClientProxy {
    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    std::string Username;
    std::string Password;
};

// --- radio, TETRA, casualties ----------------------------------------------------

enum class TTetraType { tetraUnbekannt, tetraISSI, tetraGSSI };
enum class TTetraEndgeraetTyp {
    tetraTypeUnbekannt,
    tetraTypeFRT,
    tetraTypeMRT,
    tetraTypeHRT,
    tetraTypeAPRT,
    tetraTypeRescueTrack,
    tetraTypeGPSTracker,
    tetraTypeSirene,
};

struct TTetraIdentityA {
    std::string IdentSSI;
    std::string Identitiy; // the display name
    TTetraType Typ = TTetraType::tetraUnbekannt;
    TTetraEndgeraetTyp TypEndgeraet = TTetraEndgeraetTyp::tetraTypeUnbekannt;
};

struct TTetraDeviceUser {
    std::string ISSI;
    std::string Rufname;
    int32_t HelferID = -1;
};

struct TVYXPatientenCounter {
    int32_t anzPatRot = 0;
    int32_t anzPatGelb = 0;
    int32_t anzPatGruen = 0;
    int32_t anzPatBlau = 0;
    int32_t anzPatTot = 0;
    int32_t anzPatUnverletzt = 0;
    int32_t anzPatUngesichtet = 0;
    void Reset() { *this = TVYXPatientenCounter(); }
    bool operator==(const TVYXPatientenCounter&) const = default;
};

} // namespace vyx
