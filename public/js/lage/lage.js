// vyx:web – Lagen und Nachrichten: Formulare ohne Seitenwechsel senden (mit data-bestaetigen nach einer
// Rückfrage), Anhänge nach dem Senden hochladen.
"use strict";

(function () {
    const meldung = document.getElementById("meldung");

    function hochladen(nachricht, datei) {
        const daten = new FormData();
        daten.append("nachricht", nachricht);
        daten.append("anhang", datei, datei.name);
        return vyx.sende("/action/vyxcommand/savenachrichtanhang", daten);
    }

    // A refusal stands beside its form (vyxform), else in the page's message field.
    function zeige(formular, text) {
        if (window.vyxform) window.vyxform.zeige(formular, text, "fehler");
        else if (meldung) vyx.meldung(meldung, text, "fehler");
    }

    for (const formular of document.querySelectorAll("form[data-weiter]")) formular.dataset.vyxform = "gebunden";
    // Choices show their stored value.
    for (const wahl of document.querySelectorAll("select[data-wert]")) wahl.value = wahl.getAttribute("data-wert");

    // Delegated: the message list is replaced when new messages arrive.
    document.addEventListener("submit", async function (ereignis) {
        const formular = ereignis.target;
        if (ereignis.defaultPrevented) return; // sent by another handler
        if (!(formular instanceof HTMLFormElement) || !formular.hasAttribute("data-weiter")) return;
        {
            ereignis.preventDefault();
            // data-bestaetigen asks first, as vyxform does
            const bestaetigung = formular.getAttribute("data-bestaetigen");
            if (bestaetigung && window.vyxform &&
                !(await window.vyxform.frage(bestaetigung, formular.getAttribute("data-bestaetigen-knopf"))))
                return;
            if (window.vyxform) window.vyxform.loesche(formular);
            // a form of lists (names ending in "[]") sends every value in its place
            const werte = formular.hasAttribute("data-listen")
                ? [...new FormData(formular).entries()].filter((paar) => typeof paar[1] === "string")
                : formular.hasAttribute("data-geaendert")
                  ? vyx.geaendert(formular)
                  : vyx.daten(formular);
            const dateiFeld = formular.querySelector("input[type=file]");
            if (dateiFeld) delete werte[dateiFeld.name];
            const datei = dateiFeld && dateiFeld.files.length > 0 ? dateiFeld.files[0] : null;
            // an empty file is no attachment: refused before the message goes out
            if (datei && datei.size === 0) {
                zeige(formular, "Ungültiger Aufruf: Der Anhang \"" + datei.name + "\" ist leer");
                return;
            }
            vyx.beschaeftigt(formular, true);
            // a form of a message in the list adds an attachment to that message
            let antwort = formular.hasAttribute("data-anhang")
                ? await hochladen(formular.getAttribute("data-anhang"), datei)
                : await vyx.sende(formular.action, werte);
            if (antwort.ok && datei && !formular.hasAttribute("data-anhang"))
                antwort = await hochladen(antwort.text.trim(), datei);
            vyx.beschaeftigt(formular, false);
            if (!antwort.ok) {
                zeige(formular, vyx.fehlerText(antwort));
                return;
            }
            const weiter = formular.getAttribute("data-weiter");
            if (weiter) window.location.href = weiter;
            else window.location.reload();
        }
    });

    // A reply names the message it answers (Bezug) and goes to its sender (delegated, as the list is
    // replaced live).
    const senden = document.getElementById("nachricht-senden");
    document.addEventListener("click", function (ereignis) {
        const knopf = ereignis.target instanceof Element ? ereignis.target.closest(".nachricht-antworten") : null;
        if (!knopf) return;
        const nachricht = knopf.closest(".nachricht");
        if (!senden || !nachricht) return;
        document.getElementById("nachricht-bezug").value = nachricht.dataset.nummer;
        const betreff = nachricht.dataset.betreff || "";
        document.getElementById("nachricht-betreff").value = betreff.startsWith("AW: ") ? betreff : "AW: " + betreff;
        const empfaenger = document.getElementById("nachricht-empfaenger");
        for (const o of empfaenger.options) o.selected = o.value === nachricht.dataset.von;
        senden.scrollIntoView({ block: "start" });
        document.getElementById("nachricht-inhalt").focus();
    });
})();
