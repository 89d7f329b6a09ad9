// vyx:web – Formulare ohne Seitenwechsel senden; eine Ablehnung des Servers steht neben ihrem Formular.
//
// Ein Formular mit data-weiter wird von hier gesendet. Danach: data-weiter="" lädt die Seite neu,
// "umleitung" öffnet die Seite, zu der die Antwort des Servers führt, jede andere Angabe diese Adresse.
// data-bestaetigen="Text" fragt vorher in einem Dialog (Knopf: data-bestaetigen-knopf).
// data-geaendert sendet nur die geänderten Felder und die verborgenen (Schlüssel und LASTCHANGE der Zeile).
// Andere Skripte senden mit vyxform.sende(formular, daten) und zeigen Texte mit vyxform.zeige.
"use strict";

window.vyxform = (function () {
    // The message element of a form: directly after the form, made on first use. The id is read as an
    // attribute: a field named "id" hides the form's id property.
    function meldungsfeld(formular) {
        const id = (formular.getAttribute("id") || "formular") + "-meldung";
        let feld = formular.nextElementSibling;
        if (!feld || !feld.classList.contains("formular-meldung")) {
            feld = document.createElement("p");
            feld.className = "meldung formular-meldung";
            feld.setAttribute("role", "alert");
            feld.tabIndex = -1;
            if (!document.getElementById(id)) feld.id = id;
            feld.hidden = true;
            formular.after(feld);
        }
        return feld;
    }

    // Shows a text beside the form, scrolled into view and focused (art: "fehler" or "erfolg").
    function zeige(formular, text, art) {
        const feld = meldungsfeld(formular);
        feld.textContent = text || "";
        feld.className = "meldung formular-meldung " + (art || "fehler");
        feld.hidden = !text;
        if (feld.id) formular.setAttribute("aria-describedby", feld.id);
        if (text) {
            feld.scrollIntoView({ block: "nearest" });
            feld.focus({ preventScroll: true });
        }
    }

    function loesche(formular) {
        const feld = formular.nextElementSibling;
        if (feld && feld.classList.contains("formular-meldung")) {
            feld.hidden = true;
            feld.textContent = "";
        }
    }

    // Sends the form (or the given values) to its action; a refusal is shown beside the form.
    // Returns the answer of vyx.sende.
    async function sende(formular, daten, folgen) {
        loesche(formular);
        vyx.beschaeftigt(formular, true);
        const ziel = formular.getAttribute("action") || window.location.pathname;
        const werte = daten || (formular.hasAttribute("data-geaendert") ? vyx.geaendert(formular) : vyx.daten(formular));
        const antwort = await vyx.sende(ziel, werte, "POST", folgen);
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) zeige(formular, vyx.fehlerText(antwort), "fehler");
        return antwort;
    }

    function binde(formular) {
        if (formular.dataset.vyxform === "gebunden") return;
        formular.dataset.vyxform = "gebunden";
        formular.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            const bestaetigung = formular.getAttribute("data-bestaetigen");
            if (bestaetigung && !(await vyx.frage(bestaetigung, formular.getAttribute("data-bestaetigen-knopf")))) return;
            const antwort = await sende(formular);
            if (!antwort.ok) return;
            const weiter = formular.getAttribute("data-weiter");
            if (weiter === "umleitung") window.location.href = antwort.umgeleitet ? antwort.url : "/";
            else if (weiter) window.location.href = weiter;
            else window.location.reload();
        });
    }

    for (const formular of document.querySelectorAll("form[data-weiter]")) binde(formular);

    return { sende: sende, zeige: zeige, loesche: loesche, binde: binde, frage: vyx.frage };
})();
