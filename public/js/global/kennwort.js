// vyx:web – Kennwort ändern (auch die erzwungene Änderung nach der Anmeldung).
"use strict";

(function () {
    const formular = document.getElementById("kennwort-aendern");
    const meldung = document.getElementById("meldung");
    if (!formular) return;

    vyx.sende("/action/user/canchangepassword", {}).then(function (antwort) {
        const daten = antwort.ok ? vyx.json(antwort.text) : null;
        if (daten && daten.allowed === false) {
            formular.hidden = true;
            vyx.meldung(meldung, daten.message || "Das Kennwort dieser Anmeldung wird nicht in vyx:web verwaltet.", "hinweis");
        }
    });

    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const werte = vyx.daten(formular);
        if (!werte.oldpassword || !werte.newpassword) {
            vyx.meldung(meldung, "Bitte bisheriges und neues Kennwort eingeben.");
            return;
        }
        if (werte.newpassword !== werte.newpassword2) {
            vyx.meldung(meldung, "Die beiden neuen Kennwörter stimmen nicht überein.");
            return;
        }
        vyx.beschaeftigt(formular, true);
        const antwort = await vyx.sende(formular.getAttribute("action"), werte);
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            vyx.meldung(meldung, vyx.fehlerText(antwort));
            return;
        }
        formular.hidden = true;
        // A change asked for from the start page keeps the session; the forced change ends it.
        const weiter = formular.dataset.weiter === "start";
        vyx.meldung(
            meldung,
            weiter
                ? "Das Kennwort wurde geändert. Sie werden zur Startseite weitergeleitet …"
                : "Das Kennwort wurde geändert. Bitte melden Sie sich mit dem neuen Kennwort an.",
            "erfolg"
        );
        window.setTimeout(function () {
            window.location.assign("/");
        }, 2000);
    });
})();
