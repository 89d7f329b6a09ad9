// vyx:web – Sitzungen: die angemeldeten Sitzungen, jede mit einem Knopf, der sie nach Rückfrage beendet.
"use strict";

(function () {
    const liste = document.querySelector("#sitzungsliste tbody");
    const stand = document.getElementById("sitzungen-stand");
    const aktualisieren = document.getElementById("sitzungen-aktualisieren");
    if (!liste || !aktualisieren) return;

    function zelle(text) {
        const td = document.createElement("td");
        const bdi = document.createElement("bdi");
        bdi.textContent = text || "";
        td.append(bdi);
        return td;
    }

    // One row: the session's values and the form that ends it.
    function zeile(sitzung) {
        const tr = document.createElement("tr");
        tr.dataset.sitzung = sitzung.SessionID || "";
        tr.dataset.benutzer = sitzung.Benutzername || "";
        tr.append(zelle(sitzung.Benutzername), zelle(sitzung.IP), zelle(sitzung["LetzteAktivität"]));
        const td = document.createElement("td");
        const formular = document.createElement("form");
        formular.className = "inline";
        formular.method = "post";
        formular.setAttribute("action", "/session/delete");
        formular.setAttribute("data-bestaetigen", "Sitzung von " + (sitzung.Benutzername || "") + " beenden?");
        formular.setAttribute("data-bestaetigen-knopf", "Beenden");
        const feld = document.createElement("input");
        feld.type = "hidden";
        feld.name = "sessionid";
        feld.value = sitzung.SessionID || "";
        const knopf = document.createElement("button");
        knopf.type = "submit";
        knopf.className = "knopf knopf-hell";
        knopf.textContent = "Beenden";
        knopf.setAttribute("aria-label", "Sitzung von " + (sitzung.Benutzername || "") + " beenden");
        formular.append(feld, knopf);
        formular.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            if (!(await vyxform.frage(formular.getAttribute("data-bestaetigen"), "Beenden"))) return;
            const antwort = await vyxform.sende(formular);
            if (antwort.ok) lade();
        });
        td.append(formular);
        tr.append(td);
        return tr;
    }

    // Fetches the list anew; a refusal stands beside the form that fetches it.
    async function lade() {
        vyxform.loesche(aktualisieren);
        vyx.beschaeftigt(aktualisieren, true);
        const antwort = await vyx.sende("/session/list", null, "GET");
        vyx.beschaeftigt(aktualisieren, false);
        const sitzungen = antwort.ok ? vyx.json(antwort.text) : null;
        if (!Array.isArray(sitzungen)) {
            vyxform.zeige(aktualisieren, antwort.ok ? "Die Liste der Sitzungen ist unlesbar." : vyx.fehlerText(antwort), "fehler");
            return;
        }
        liste.replaceChildren(...sitzungen.map(zeile));
        stand.textContent = sitzungen.length === 1 ? "1 Sitzung" : sitzungen.length + " Sitzungen";
        liste.closest("table").dataset.geladen = "ja";
    }

    aktualisieren.addEventListener("submit", function (ereignis) {
        ereignis.preventDefault();
        lade();
    });
    lade();
})();
