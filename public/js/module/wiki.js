// vyx:web – Wiki: den Seitentext speichern und Dateien der Kategorie hochladen, ohne die Seite zu
// verlassen; eine Ablehnung steht neben ihrem Formular, nach dem Hochladen der Verweis zum Einfügen.
"use strict";

(function () {
    // Line breaks as a form submission sends them: every CR, LF and CR LF becomes CR LF (a text
    // area's value holds LF only), so the stored page text keeps its CR LF byte for byte.
    function alsFormular(text) {
        return text.replace(/\r\n|\r|\n/g, "\r\n");
    }

    const editor = document.getElementById("wiki-bearbeiten");
    if (editor && window.vyxform) {
        editor.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            const daten = {};
            for (const [name, wert] of Object.entries(vyx.daten(editor))) daten[alsFormular(name)] = alsFormular(wert);
            // the save leads to the page shown (after a deletion to the start page)
            const antwort = await vyxform.sende(editor, daten);
            if (antwort.ok)
                window.location.href = antwort.umgeleitet ? antwort.url : document.getElementById("wiki-abbrechen").href;
        });
    }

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
        const antwort = await vyx.sende(formular.action, new FormData(formular));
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
