// vyx:web – Wiki: Dateien der Kategorie hochladen, ohne die Seite zu verlassen; danach steht der
// Verweis zum Einfügen in den Seitentext darunter.
"use strict";

(function () {
    const formular = document.getElementById("wiki-hochladen");
    const meldung = document.getElementById("wiki-meldung");
    const liste = document.getElementById("wiki-hochgeladen");
    if (!formular) return;
    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const auswahl = document.getElementById("wiki-datei");
        if (!auswahl.files.length) {
            vyx.meldung(meldung, "Bitte wählen Sie eine Datei aus.", "fehler");
            return;
        }
        vyx.beschaeftigt(formular, true);
        let antwort;
        try {
            antwort = await fetch(formular.action, {
                method: "POST",
                credentials: "same-origin",
                headers: { "X-Requested-With": "XMLHttpRequest" },
                body: new FormData(formular),
            });
            antwort = { ok: antwort.ok, status: antwort.status, text: await antwort.text() };
        } catch (e) {
            antwort = { ok: false, status: 0, text: "" };
        }
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
            return;
        }
        const kategorie = formular.querySelector("input[name=kategorie]").value;
        for (const datei of auswahl.files) {
            const eintrag = document.createElement("li");
            eintrag.textContent = "{{" + kategorie + ":" + datei.name + "}}";
            liste.appendChild(eintrag);
        }
        vyx.meldung(meldung, "Datei hochgeladen.", "erfolg");
        auswahl.value = "";
    });
})();
