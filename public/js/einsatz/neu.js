// vyx:web – Neuer Einsatz: sendet die ausgefüllten Felder und öffnet danach den neuen Einsatz.
"use strict";

(function () {
    const formular = document.getElementById("einsatz-neu");
    if (!formular) return;
    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const daten = { target: "einsatznummer" };
        for (const [name, wert] of Object.entries(vyx.daten(formular)))
            if (name !== "target" && wert !== "") daten[name] = wert;
        const antwort = await vyxform.sende(formular, daten);
        if (!antwort.ok) return;
        const nummer = antwort.text.trim();
        window.location.href = /^\d+$/.test(nummer)
            ? "/html/einsatz/einsatz?einsatznummer=" + nummer
            : "/html/einsatz/einsatzliste";
    });
})();
