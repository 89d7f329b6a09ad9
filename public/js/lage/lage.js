// vyx:web – Lagen und Nachrichten: Formulare ohne Seitenwechsel senden, Anhänge nach dem Senden hochladen.
"use strict";

(function () {
    const meldung = document.getElementById("meldung");

    async function hochladen(nachricht, datei) {
        const daten = new FormData();
        daten.append("nachricht", nachricht);
        daten.append("anhang", datei, datei.name);
        try {
            const antwort = await fetch("/action/vyxcommand/savenachrichtanhang", {
                method: "POST",
                credentials: "same-origin",
                headers: { "X-Requested-With": "XMLHttpRequest" },
                body: daten,
            });
            const text = await antwort.text();
            return { ok: antwort.ok, status: antwort.status, text: text };
        } catch (e) {
            return { ok: false, status: 0, text: "" };
        }
    }

    // Delegated: the message list is replaced when new messages arrive.
    document.addEventListener("submit", async function (ereignis) {
        const formular = ereignis.target;
        if (!(formular instanceof HTMLFormElement) || !formular.hasAttribute("data-weiter")) return;
        {
            ereignis.preventDefault();
            const werte = vyx.daten(formular);
            const dateiFeld = formular.querySelector("input[type=file]");
            if (dateiFeld) delete werte[dateiFeld.name];
            vyx.beschaeftigt(formular, true);
            let antwort = await vyx.sende(formular.action, werte);
            if (antwort.ok && dateiFeld && dateiFeld.files.length > 0)
                antwort = await hochladen(antwort.text.trim(), dateiFeld.files[0]);
            vyx.beschaeftigt(formular, false);
            if (!antwort.ok) {
                vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
                return;
            }
            const weiter = formular.getAttribute("data-weiter");
            if (weiter) window.location.href = weiter;
            else window.location.reload();
        }
    });
})();
