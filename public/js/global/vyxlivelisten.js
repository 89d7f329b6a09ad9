// vyx:web – Listen, die Änderungen anderer ohne Neuladen folgen: ein Element mit `data-live` (Werte:
// "einsaetze", "nachrichten" oder "patienten") wird neu vom Server geholt, sobald eine passende Meldung
// eintrifft. `data-live-kanal` nennt den Kanal (sonst "vyx-telegramme"). Nach dem Austausch werden die
// Formulare der Liste wieder gebunden und "vyx:neu" an der Liste ausgelöst; nach einem Verbindungsabbruch
// werden die Listen ebenso neu geholt.
"use strict";

(function () {
    const listen = Array.from(document.querySelectorAll("[data-live][id]"));
    if (!listen.length || !window.vyxLive) return;

    function passt(art, nachricht) {
        const data = nachricht.data || [];
        if (art === "einsaetze") return nachricht.type === "EINSATZ" && /^(NEW|UPDATE|FREIGABE)$/i.test(nachricht.subtype || "");
        if (art === "patienten")
            return (nachricht.type === "UPDATE" && /^(PATUHS|PATBET)$/i.test(nachricht.subtype || "")) ||
                (nachricht.type === "EINSATZ" && /^PAT$/i.test(nachricht.subtype || ""));
        if (art === "nachrichten") return nachricht.type === "UPDATE" && nachricht.subtype === "LF" && /MSG$/.test(data[0] || "");
        return false;
    }

    const neuLaden = vyx.seitenLeser(function (seite) {
        for (const alt of listen) {
            const neu = seite.getElementById(alt.id);
            const aktiv = document.activeElement;
            if (!neu || (aktiv && alt.contains(aktiv) && /^(INPUT|TEXTAREA|SELECT)$/.test(aktiv.tagName))) continue;
            alt.innerHTML = neu.innerHTML;
            if (window.vyxform) for (const f of alt.querySelectorAll("form[data-weiter]")) vyxform.binde(f);
            alt.dispatchEvent(new CustomEvent("vyx:neu", { bubbles: true }));
        }
    });

    // after a broken connection the lists are fetched anew: a change in the gap is not missed
    vyxLive.nachNeuverbindung(function () { neuLaden(); });
    vyxLive.empfange(function (nachricht) {
        if (nachricht && listen.some(function (l) { return passt(l.getAttribute("data-live"), nachricht); })) neuLaden();
    });
    const kanaele = [...new Set(listen.map(function (l) { return l.getAttribute("data-live-kanal") || "vyx-telegramme"; }))];
    vyxLive.start(kanaele, "");
})();
