#include "core/http/errorpage.h"

#include <exception>
#include <mutex>
#include <sys/stat.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/service.h"

namespace vyx {

namespace {
const char* const kUserFacing[] = {
    "Keine Berechtigung:",
    // the access check of station logins and their login
    "UHS ",
    "Ungültiger Aufruf: Es existiert bereits eine Ressource",
    "Ungültiger Aufruf: Anzahl muss für eine Neuanlage größer 0 sein",
    "Helfer nicht gefunden oder bereits entlassen.",
    "Einsatznummer fehlt!",
    "Abschnitt fehlt!",
    "Patient nicht gefunden",
    "Patient konnte nicht in IVENA zugewiesen werden",
    "Ungültiger Aufruf: Patient nicht gefunden",
    "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig",
    "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig",
    "Ungültiger Aufruf: Abschnitt fehlt oder ist ungültig",
    "Ungültiger Aufruf: Anzahl für ",
    "Ungültiger Aufruf: MANV-ID fehlt",
    "Ungültiger Aufruf: IVENA-Schnittstelle nicht vorhanden oder nicht aktiv",
    "Ungültiger Aufruf: RMI des Patienten fehlt",
    "Ungültiger Aufruf: Alter des Patienten fehlt",
    "Ungültiger Aufruf: Behandlungspriorität des Patienten fehlt",
    "Ungültige Anfrage: Die ausgewählte Lage ist nicht aktiv.",
    "Benutzername oder Kennwort falsch",
    "Ungültige Dateiendung:",
    "Ungültiger Dateiname:",
    "Ungültiger Aufruf: Die Datei enthält keinen Einsatz",
    "Ungültiger Aufruf: Die XML-Datei",
    "Ungültiger Aufruf: Die IEF-Datei",
    "Ungültiger Aufruf: Unbekanntes Format",
    "Ungültiger Aufruf: Die Einsatznummer",
    "Ungültiger Aufruf: Erinnerung nicht gefunden oder bereits quittiert.",
    "Ungültiger Aufruf: Die Aufgabe braucht einen Text",
    "Ungültiger Aufruf: Keine gültige Aufgaben-ID angegeben",
    "Ungültiger Aufruf: Aufgabe nicht gefunden",
    "Ungültiger Aufruf: Unbekannter Status",
    "Ungültiger Aufruf: Der Kommentar ist zu lang",
    "Ungültiger Aufruf: Der Funktionsname ist zu lang",
    "Ungültiger Aufruf: Einsatznummer nicht korrekt",
    "Ungültiger Aufruf: Der gespeicherte Schlüssel für den zweiten Faktor",
    "Ungültiger Aufruf: ElementID ist ungültig!",
    "Ungültiger Aufruf: LayerID ist ungültig!",
    "Ungültiger Aufruf: Text zu lang für Layername",
    "Ungültiger Aufruf: Text zu lang für Name",
    "LayerID ist leer!",
    "LayerID oder ElementID ist leer!",
    "LayerID existiert nicht oder fehlende Berechtigung!",
    "Layer existiert nicht oder fehlende Berechtigung!",
    "Layername ist leer!",
    "Lagekarten-Element ist leer oder ungültig!",
    "Einsatznummer ist ungültig!",
    "Ungültiger Aufruf: Der Aufruf von /oidc/anmelden",
    "Ungültiger Aufruf: Text zu lang für ",
    "Ungültiger Pfad für das Speichern des Wiki-Eintrags!",
    "Ungültiger Aufruf: Keine Kategorie angegeben.",
    "Der Abschnitt ist gesperrt und muss von einem Administrator entsperrt werden!",
    "Bitte geben Sie einen Namen für den Abschnitt an!",
    "Einsatzabschnitt nicht gefunden oder bereits geschlossen",
    "Unterabschnitt nicht gefunden oder bereits geschlossen",
    "Ressource nicht gefunden oder bereits geschlossen",
    "Schaden nicht gefunden oder bereits geschlossen",
    "Ungültiger Aufruf: Bezeichnung darf nicht leer sein",
    "Ungültiger Aufruf: Rufname darf nicht leer sein",
    "Ungültiger Aufruf: Einsatznummer darf nicht leer sein",
    "Ungültiger Aufruf: Vorlage darf nicht leer sein",
    "Ungültiger Aufruf: Kategorie, Subkategorie und Typ sind erforderlich",
    "Ungültiger Aufruf: Die Fälligkeit",
    "Ungültiger Aufruf: Die Nachrichtennummer",
    "Ungültiger Aufruf: Erinnerungs-ID fehlt.",
    "Einsatznummer ist erforderlich.",
    "Die Kurzlage ist zu lang (maximal 6000 Zeichen).",
    "Ungültiger Aufruf: Das Dashboard existiert nicht.",
    "Ungültiger Aufruf: Die Card gehört nicht zu diesem Dashboard.",
    "Fehler in der Report-Syntax!",
    "Ungültiger Name",
    "Ungültige Einsatznummer",
    "Ungültiger Aufruf: Lage-ID nicht korrekt",
    "Ungültiger Aufruf: Rufname nicht korrekt",
    "Ungültiger Aufruf: Einsatzmittel nicht gefunden",
    "Ungültiger Aufruf: Einsatzmittel nicht in einem Einsatz gebucht",
    "Ungültiger Aufruf: Statuswert nicht korrekt:",
    "Ungültiger Aufruf: Ungültiger Statuswert:",
    "Ungültiger Aufruf: Statuswechsel nicht erlaubt",
    "Ungültiger Aufruf: AbschnittID nicht korrekt",
    "Ungültiger Aufruf: besatzung_",
    "Kein Datensatz vorhanden / Patient bereits entlassen!",
    "Patient nicht gefunden",
    "Kein Stichwort übergeben",
    "Keine Patienten-ID übergeben",
    "Betreuungsstelle nicht gefunden oder nicht aktiv",
    "Betroffener nicht gefunden",
    "Es wurde keine Abwesenheit gefunden.",
    "Abwesenheit nicht gefunden oder bereits gelöscht",
    "Ungültiger Aufruf: Entlassungszeit fehlt",
    "Ungültiger Aufruf: Patienten-ID ungültig",
    "Ungültiger Aufruf: Betroffenen-ID fehlt oder ist ungültig",
    "Ungültiger Aufruf: Abwesenheits-ID",
    "Ungültiger Aufruf: '",
};
} // namespace

bool IsUserFacingError(std::string_view message) {
    for (const char* phrase : kUserFacing)
        if (StartsStr(phrase, message)) return true;
    return false;
}

void ErrorPageTexts(int status, std::string& title, std::string& text) {
    switch (status) {
    case 400:
        title = "400 - Bad Request";
        text =
            "Die Anfrage konnte nicht verarbeitet werden, da sie fehlerhaft oder ungültig ist. Bitte prüfen "
            "Sie das Logfile.";
        break;
    case 403:
        title = "403 - Keine Berechtigung";
        text = "Die angeforderte Aktion konnte nicht ausgeführt werden, da Sie nicht die erforderlichen "
               "Berechtigungen haben, um auf diese Seite zuzugreifen.";
        break;
    case 404:
        title = "404 - Seite nicht gefunden";
        text =
            "Die angeforderte Seite konnte nicht gefunden werden. Bitte überprüfen Sie die URL auf Fehler.";
        break;
    case 500:
        title = "500 - Interner Serverfehler";
        text = "Es ist ein interner Serverfehler aufgetreten. Bitte versuchen Sie es später erneut.";
        break;
    case 502:
        title = "502 - Bad Gateway";
        text = "Der Server konnte keine gültige Antwort erhalten. Bitte versuchen Sie es später erneut.";
        break;
    case 503:
        title = "503 - Dienst nicht verfügbar";
        text =
            "Der angeforderte Dienst steht vorübergehend nicht zur Verfügung. Bitte versuchen Sie es später "
            "erneut.";
        break;
    default:
        title = "Fehler";
        text = "Es ist ein unerwarteter Fehler aufgetreten.";
    }
}

namespace {
// html/error.htm, read again when the file changes (per thread: no lock on the request path).
struct TPageCache {
    std::string File;
    struct stat Stat {};
    std::string Text;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const std::string& ErrorPageTemplate() {
    thread_local TPageCache cache;
    std::string file = ResolveAppPath("html/error.htm");
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        file = FindAppPath("html/error.htm");
        if (file.empty() || ::stat(file.c_str(), &st) != 0)
            throw std::runtime_error("Datei nicht gefunden: " + ResolveAppPath("html/error.htm"));
    }
    if (cache.File == file && SameFile(cache.Stat, st)) return cache.Text;
    std::string page;
    if (!ReadFileBytes(file, page)) throw std::runtime_error("Datei nicht gefunden: " + file);
    if (page.size() >= 3 && page.compare(0, 3, "\xEF\xBB\xBF") == 0) page.erase(0, 3);
    cache.File = file;
    cache.Stat = st;
    cache.Text = DecodeTextBytes(page);
    return cache.Text;
}
} // namespace

std::string BuildErrorPage(int status, const std::string& message, bool showDetails) {
    try {
        std::string page = ErrorPageTemplate();
        std::string title, text;
        ErrorPageTexts(status, title, text);
        if ((showDetails && !message.empty()) || IsUserFacingError(message)) text = HTMLEscape(message);
        page = ReplaceAll(page, "%ERROR_TITEL%", title);
        return ReplaceAll(page, "%ERROR_BESCHREIBUNG%", text);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler beim Erstellen der Fehlerseite: ") + e.what(), 3);
        return std::string();
    }
}

} // namespace vyx
