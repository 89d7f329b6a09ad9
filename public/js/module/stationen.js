// vyx:web – Stationen: nach dem Verschieben eines Patienten geht es zurück zur Liste; das
// Entlassungsprotokoll öffnet sich in einem neuen Fenster, eine Ablehnung steht neben seinem Knopf.
"use strict";

(function () {
    const daten = document.getElementById("patient-daten");
    const ziel = daten && daten.elements["UHS_NAME"];
    if (ziel) {
        ziel.addEventListener("change", function () {
            daten.setAttribute("data-weiter", ziel.value ? "/" : "");
        });
    }

    // The server's refusal of a form with data-protokoll, or null when it sends the protocol.
    async function ablehnung(formular) {
        try {
            const antwort = await fetch(formular.getAttribute("action"), {
                method: "POST",
                credentials: "same-origin",
                headers: { "X-Requested-With": "XMLHttpRequest" },
                body: new URLSearchParams(new FormData(formular)),
            });
            const typ = antwort.headers.get("Content-Type") || "";
            if (antwort.ok && typ.startsWith("application/pdf")) return null;
            return { ok: false, status: antwort.status, text: await antwort.text() };
        } catch (e) {
            return { ok: false, status: 0, text: "" };
        }
    }

    // Bound to the document: the lists of discharges are replaced when they follow others' changes.
    // The protocol window gets the server's own answer (a form sent into it), so that the browser shows
    // the PDF under the server's headers.
    document.addEventListener("submit", async function (ereignis) {
        const formular = ereignis.target;
        if (!(formular instanceof HTMLFormElement) || !formular.hasAttribute("data-protokoll")) return;
        ereignis.preventDefault();
        // opened while the click still allows a new window, filled once the server agreed
        const fenster = window.open("", "vyx-protokoll");
        vyxform.loesche(formular);
        vyx.beschaeftigt(formular, true);
        const fehler = await ablehnung(formular);
        vyx.beschaeftigt(formular, false);
        if (fehler) {
            if (fenster) fenster.close();
            vyxform.zeige(formular, vyx.fehlerText(fehler), "fehler");
            return;
        }
        formular.setAttribute("target", fenster ? "vyx-protokoll" : "_blank");
        formular.submit();
    });
})();
