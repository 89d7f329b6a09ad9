// vyx:web – Assistent auf der Startseite: eine Unterhaltung mit dem Sprachmodell. Die Frage geht als
// Aufgabe an die Schnittstelle; die Antwort meldet der Server auf dem Kanal des Benutzers, dann wird der
// Gesprächsschritt geladen.
"use strict";

(function () {
    const karte = document.getElementById("assistent");
    if (!karte) return;
    const verlauf = document.getElementById("assistent-verlauf");
    const formular = document.getElementById("assistent-formular");
    const eingabe = document.getElementById("assistent-text");
    const meldung = document.getElementById("assistent-meldung");
    let unterhaltung = null;

    async function aktion(name, daten) {
        const antwort = await vyx.sende("/action/" + name, daten || {});
        const j = vyx.json(antwort.text);
        if (!j) throw new Error(vyx.fehlerText(antwort));
        if (!j.success) throw new Error(j.error);
        return j.data;
    }

    function zeile(rolle, text) {
        const p = document.createElement("p");
        p.className = "assistent-" + rolle;
        p.textContent = text;
        verlauf.appendChild(p);
        verlauf.scrollTop = verlauf.scrollHeight;
        return p;
    }

    async function ladeAntwort(nachricht) {
        if (!unterhaltung || String(nachricht.conversation_id) !== String(unterhaltung)) return;
        const schritte = await aktion("llm/get", { id: unterhaltung });
        const letzter = schritte.filter((s) => s.antwort).pop();
        const wartend = verlauf.querySelector(".assistent-wartet");
        if (wartend) wartend.remove();
        if (letzter) zeile("antwort", letzter.antwort);
    }

    async function start() {
        try {
            const status = await aktion("llm/status");
            if (!status.active) {
                vyx.meldung(meldung, "Es ist keine Schnittstelle zum Sprachmodell eingerichtet.", "hinweis");
                formular.hidden = true;
                karte.hidden = false;
                return;
            }
            karte.hidden = false;
            vyxLive.empfange(function (n) {
                if (n.type === "llm_answer") ladeAntwort(n).catch((e) => vyx.meldung(meldung, e.message));
            });
            vyxLive.start(["llm/user/" + status.benutzer]);
        } catch (e) {
            vyx.meldung(meldung, e.message);
        }
    }

    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const text = eingabe.value.trim();
        if (!text) return;
        vyx.meldung(meldung, "");
        try {
            if (!unterhaltung) unterhaltung = (await aktion("llm/new", { titel: text.slice(0, 60) })).id;
            await aktion("llm/send", {
                conversation_id: unterhaltung,
                text: text,
                page_path: location.pathname,
                page_title: document.title,
            });
            zeile("frage", text);
            zeile("wartet", "Die Antwort wird erstellt …").classList.add("assistent-wartet");
            eingabe.value = "";
        } catch (e) {
            vyx.meldung(meldung, e.message);
        }
    });

    start();
})();
