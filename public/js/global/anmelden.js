// vyx:web – Anmeldung: Benutzername und Kennwort prüfen, bei mehreren Funktionen die Wahl anbieten.
"use strict";

(function () {
    const anmeldung = document.getElementById("anmeldung");
    const wahl = document.getElementById("funktionswahl");
    const auswahl = document.getElementById("funktion");
    const meldung = document.getElementById("meldung");
    const zurueck = document.getElementById("zurueck");
    let zugang = null; // {benutzer, passwort} of the pre-check, or null after a single sign-on
    const gruppen = { funktion: "Funktionen", uhs: "Unfallhilfsstellen", betreuung: "Betreuungsstellen" };

    function zurStartseite() {
        window.location.assign("/");
    }

    function zeigeWahl(funktionen) {
        auswahl.replaceChildren();
        const optgroups = {};
        for (const eintrag of funktionen) {
            const art = eintrag.art || "funktion";
            if (!optgroups[art]) {
                optgroups[art] = document.createElement("optgroup");
                optgroups[art].label = gruppen[art] || art;
                auswahl.appendChild(optgroups[art]);
            }
            const option = document.createElement("option");
            option.value = eintrag.wert;
            option.textContent = eintrag.bezeichnung || eintrag.wert;
            optgroups[art].appendChild(option);
        }
        anmeldung.hidden = true;
        wahl.hidden = false;
        vyx.meldung(meldung, "Bitte wählen Sie die Funktion, in der Sie arbeiten.", "hinweis");
        auswahl.focus();
    }

    function zeigeAnmeldung() {
        wahl.hidden = true;
        anmeldung.hidden = false;
        vyx.meldung(meldung, "");
        document.getElementById("passwort").value = "";
        document.getElementById("benutzer").focus();
    }

    anmeldung.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const werte = vyx.daten(anmeldung);
        if (!werte.benutzer.trim() || !werte.passwort) {
            vyx.meldung(meldung, "Bitte Benutzername und Kennwort eingeben.");
            return;
        }
        vyx.beschaeftigt(anmeldung, true);
        const antwort = await vyx.sende("/action/anmelden/pruefen", werte);
        vyx.beschaeftigt(anmeldung, false);
        if (!antwort.ok) {
            vyx.meldung(meldung, vyx.fehlerText(antwort));
            document.getElementById("passwort").select();
            return;
        }
        const daten = vyx.json(antwort.text) || {};
        if (daten.status === "angemeldet") return zurStartseite();
        if (daten.status === "funktionswahl" && Array.isArray(daten.funktionen)) {
            zugang = { benutzer: werte.benutzer, passwort: werte.passwort };
            return zeigeWahl(daten.funktionen);
        }
        vyx.meldung(meldung, "Unerwartete Antwort des Servers.");
    });

    wahl.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        vyx.beschaeftigt(wahl, true);
        const antwort = zugang
            ? await vyx.sende("/action/anmelden", { benutzer: zugang.benutzer, passwort: zugang.passwort, funktion: auswahl.value })
            : await vyx.sende("/oidc/anmelden", { funktion: auswahl.value });
        vyx.beschaeftigt(wahl, false);
        if (antwort.ok) return zurStartseite();
        vyx.meldung(meldung, vyx.fehlerText(antwort));
    });

    zurueck.addEventListener("click", function () {
        zugang = null;
        zeigeAnmeldung();
    });

    // After a single sign-on with several functions the server sends the browser back with this mark.
    if (new URLSearchParams(window.location.search).get("oidc") === "funktionswahl") {
        vyx.sende("/oidc/funktionen", null, "GET").then(function (antwort) {
            const daten = antwort.ok ? vyx.json(antwort.text) : null;
            if (daten && Array.isArray(daten.funktionen)) {
                zugang = null;
                zeigeWahl(daten.funktionen);
            } else {
                vyx.meldung(meldung, antwort.ok ? "Unerwartete Antwort des Servers." : vyx.fehlerText(antwort));
            }
        });
    }
})();
