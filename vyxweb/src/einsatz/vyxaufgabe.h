#pragma once
// The standard measures engine: applies a unit's standard tasks (`STANDARD_AUFGABEN`) when it is
// dispatched to an incident. A task becomes an open row of the work queue `AUFGABEN`, or runs at once:
// measure line, reminder, protocol to the standing situations, release, patient, hand-over to VYXconnect,
// display slot, or the dispatch of a further unit with its own standard tasks.
//
// The engine works on its creator's connection and thread and sends nothing: the telegrams its changes
// need are collected in `Telegramme`, which the creator sends.

#include <string>
#include <vector>

namespace vyx {

class TDBConnection;
class TQuery;

// The operating system's "open" of a file. The server never opens a file for a standard task (the
// file's name is made of incident texts from outside): kind -6 only logs the path; nothing here calls
// the port, which a caller may pass to be sure of that.
class TShellPort {
public:
    virtual ~TShellPort() = default;
    virtual void Open(const std::string& path) = 0;
};

// The unit-status options, read from `OPTIONEN` before each dispatch.
struct TEinsatzmittelOptionen {
    std::string Statusreihenfolge = "347812";
    std::string UnterdrStatus;
    std::string DargestellterStatus = "1234678";
    std::string SprechwunschStatus = "5";
    std::string NichtEinsatzklarStatus = "6";
    char StatusNichtEinsatzklar = 0;    // not filled by the engine
    bool bjederStatuszuteilbar = false; // not filled by the engine
};

class TVYXAufgabe {
public:
    // `datenquelle`: the origin appended ("|" + origin) to the unit and incident telegrams of DispoEM.
    explicit TVYXAufgabe(TDBConnection& dbConn, const std::string& datenquelle = "",
                         TShellPort* shell = nullptr);
    TVYXAufgabe(const TVYXAufgabe&) = delete;
    TVYXAufgabe& operator=(const TVYXAufgabe&) = delete;

    // The collected telegrams, each text once (compared without regard to case), in the order they arose.
    const std::vector<std::string>& Telegramme() const { return slTelegramme; }
    int Einsatznummer = 0; // not used by the operations
    const std::string& Username() const { return sUsername; }
    const std::string& Datenquelle() const { return sDatenquelle; }

    // Applies the standard task on which `dataRS` stands to the incident for the unit; sets
    // `bAlarmAusloesen` when it queued an alarm task for the incident server.
    void DoAufgabe(TQuery& dataRS, const std::string& einsatznummer, const std::string& rufname,
                   bool& bAlarmAusloesen);
    // Runs a task of a kind below -1: the measure line "Ausgeführt: " + text, then the kind's work.
    void Execute(const std::string& einsatznummer, const std::string& wert, const std::string& text,
                 int anst_id);
    // Dispatches a unit to an incident with its standard tasks; empty on success, else the reason.
    std::string DispoEM(const std::string& rufname, const std::string& einsatznummer);
    // The unit's standard tasks for its status at dispatch; empty, or the error text (the rows handled
    // before an error stay written).
    std::string RunEMAufgaben(const std::string& rufname, const std::string& einsatznummer,
                              const std::string& status);

private:
    void AddTelegramm(const std::string& telegramm);
    void AddMassnahme(int einsatznummer, const std::string& eintrag);
    void AddMassnahmeChecked(int einsatznummer, const std::string& eintrag);
    void PostLageNachricht(int lage, const std::string& betreff, const std::string& inhalt);
    std::string ReadOption(const std::string& name, const std::string& def);
    TEinsatzmittelOptionen ReadEinsatzmittelOptionen();
    std::string PrimaereISSI(const std::string& rufname);
    bool FilterPasses(int aufgabeId, int einsatznummer);

    TDBConnection& oDB;
    TShellPort* FShell;
    std::vector<std::string> slTelegramme;
    std::string sUsername = "AAO-Thread";
    std::string sDatenquelle;
};

// True when the text is one SELECT statement that reads only: the first word SELECT, no ";" (but a
// last one) and no INTO outside quoted literals.
bool IsSingleSelect(const std::string& sql);

} // namespace vyx
