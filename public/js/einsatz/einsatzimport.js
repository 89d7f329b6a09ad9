// vyx:web – Einsatzliste: Einsatzdateien hochladen; danach zeigt die Liste die neuen Einsätze.
"use strict";

(function () {
    const formular = document.getElementById("einsatz-import");
    const meldung = document.getElementById("import-meldung");
    if (!formular) return;
    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        vyx.beschaeftigt(formular, true);
        let antwort;
        try {
            const r = await fetch(formular.action, {
                method: "POST",
                body: new FormData(formular),
                credentials: "same-origin",
                headers: { "X-Requested-With": "XMLHttpRequest" },
            });
            antwort = { ok: r.ok, status: r.status, text: await r.text() };
        } catch (e) {
            antwort = { ok: false, status: 0, text: "" };
        }
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
            return;
        }
        window.location.reload();
    });
})();
