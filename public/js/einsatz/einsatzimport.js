// vyx:web – Einsatzliste: Einsatzdateien hochladen; danach zeigt die Liste die neuen Einsätze.
"use strict";

(function () {
    const formular = document.getElementById("einsatz-import");
    const meldung = document.getElementById("import-meldung");
    if (!formular) return;
    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        vyx.beschaeftigt(formular, true);
        const antwort = await vyx.sende(formular.action, new FormData(formular));
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
            return;
        }
        window.location.reload();
    });
})();
