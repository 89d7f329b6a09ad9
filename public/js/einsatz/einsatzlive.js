// vyx:web – Live-Aktualisierung der Einsatzseite: meldet ein anderer Arbeitsplatz eine Änderung dieses
// Einsatzes, werden Status und Einsatztagebuch neu geladen.
"use strict";

(function () {
    const nummer = new URLSearchParams(location.search).get("einsatznummer");
    if (!nummer || !window.vyxLive) return;
    let laeuft = false;

    async function neuLaden() {
        if (laeuft) return;
        laeuft = true;
        try {
            const antwort = await fetch(location.href, { credentials: "same-origin" });
            if (!antwort.ok) return;
            const seite = new DOMParser().parseFromString(await antwort.text(), "text/html");
            for (const id of ["etb", "einsatzstatus"]) {
                const neu = seite.getElementById(id);
                const alt = document.getElementById(id);
                if (neu && alt) alt.innerHTML = neu.innerHTML;
            }
        } finally {
            laeuft = false;
        }
    }

    vyxLive.empfange(function (nachricht) {
        if (nachricht && nachricht.type) neuLaden();
    });
    vyxLive.start(["einsatz/" + nummer], nummer);
})();
