// vyx:web – Live-Aktualisierung der Einsatzseite: meldet ein anderer Arbeitsplatz eine Änderung dieses
// Einsatzes (Status, Daten, Einsatzmittel, Tagebuch, Maßnahmen, Rückmeldungen, Aufgaben, Fotos) oder
// den Status eines Einsatzmittels, holt die Seite ihre Listen und Werte neu.
"use strict";

(function () {
    const einsatz = window.vyxEinsatz;
    if (!einsatz || !einsatz.nummer || !window.vyxLive) return;
    vyxLive.empfange(function (nachricht) {
        if (nachricht && nachricht.type) einsatz.aktualisieren(false);
    });
    vyxLive.nachNeuverbindung(function () {
        einsatz.aktualisieren(false);
    });
    vyxLive.start(["einsatz/" + einsatz.nummer, "einsatzmittel/status"], einsatz.nummer);
})();
