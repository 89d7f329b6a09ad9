// vyx:web – Helferregistrierung: eine Person, die schon registriert oder einem Einsatz zugeordnet ist,
// wird vor einer zweiten Registrierung genannt.
"use strict";

(function () {
    const formular = document.getElementById("helfer-neu");
    if (!formular) return;

    function gleich(a, b) {
        return String(a || "").trim().toLocaleLowerCase("de") === String(b || "").trim().toLocaleLowerCase("de");
    }

    // The registrations and incident assignments of the same person (name and first name).
    function treffer(name, vorname) {
        const texte = [];
        for (const z of document.querySelectorAll("#helferliste tbody tr[data-helfer]"))
            if (gleich(z.dataset.name, name) && gleich(z.dataset.vorname, vorname))
                texte.push("bereits registriert" + (z.dataset.organisation ? " (" + z.dataset.organisation + ")" : ""));
        for (const z of document.querySelectorAll("#helfer-zugeordnet li"))
            if (gleich(z.dataset.name, name) && gleich(z.dataset.vorname, vorname))
                texte.push("dem Einsatz " + z.dataset.einsatz + " zugeordnet");
        return texte;
    }

    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const name = formular.elements["name"].value, vorname = formular.elements["VORNAME"].value;
        const gefunden = treffer(name, vorname);
        if (gefunden.length) {
            const person = (vorname.trim() + " " + name.trim()).trim();
            const text = person + " ist " + gefunden.join(" und ") + ". Trotzdem neu registrieren?";
            if (!(await vyxform.frage(text, "Trotzdem registrieren"))) return;
        }
        const antwort = await vyxform.sende(formular);
        if (antwort.ok) window.location.href = "/html/helferregistrierung/helferregistrierung";
    });
})();
