// vyx:web – Formulare der Module ohne Seitenwechsel senden; danach die Seite neu laden.
"use strict";

(function () {
    const meldung = document.getElementById("meldung");
    for (const formular of document.querySelectorAll("form[data-weiter]")) {
        formular.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            vyx.beschaeftigt(formular, true);
            const antwort = await vyx.sende(formular.action, vyx.daten(formular));
            vyx.beschaeftigt(formular, false);
            if (!antwort.ok) {
                vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
                return;
            }
            const weiter = formular.getAttribute("data-weiter");
            // "umleitung": the page the server's answer led to (such as a new record's page).
            if (weiter === "umleitung") window.location.href = antwort.umgeleitet ? antwort.url : "/";
            else if (weiter) window.location.href = weiter;
            else window.location.reload();
        });
    }
})();
