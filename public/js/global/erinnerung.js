// vyx:web – fällige Erinnerungen: solange eine Seite offen ist, erscheint zur Fälligkeit ein Hinweis über
// der Seite, und wo der Browser es erlaubt, ein Ton.
"use strict";

(function () {
    const hinweis = document.getElementById("erinnerung-hinweis");
    // only for levels that may open the reminders
    if (!hinweis || !document.querySelector("#menue a[href='/html/lage/erinnerungen']")) return;
    const geplant = new Map();
    const faellig = new Map();

    function ton() {
        try {
            const Kontext = window.AudioContext || window.webkitAudioContext;
            if (!Kontext) return;
            const kontext = new Kontext();
            if (kontext.state === "suspended") return; // no sound before the user touched the page
            const osz = kontext.createOscillator();
            const lautstaerke = kontext.createGain();
            osz.frequency.value = 880;
            lautstaerke.gain.value = 0.15;
            osz.connect(lautstaerke).connect(kontext.destination);
            osz.start();
            osz.stop(kontext.currentTime + 0.4);
        } catch (e) {
            // no sound where it is not allowed
        }
    }

    function zeige() {
        hinweis.textContent = "";
        if (!faellig.size) {
            hinweis.hidden = true;
            return;
        }
        const betreffe = [...faellig.values()];
        hinweis.append("Erinnerung fällig: " + betreffe.join(" · ") + " – ");
        const link = document.createElement("a");
        link.href = "/html/lage/erinnerungen";
        link.textContent = "Zu den Erinnerungen";
        hinweis.append(link);
        hinweis.hidden = false;
        document.body.classList.add("erinnerung-aktiv");
    }

    function melde(id, betreff) {
        if (faellig.has(id)) return;
        faellig.set(id, betreff);
        zeige();
        ton();
    }

    async function lade() {
        const antwort = await vyx.sende("/html/lage/erinnerungen", null, "GET");
        if (!antwort.ok) return;
        const seite = new DOMParser().parseFromString(antwort.text, "text/html");
        const offen = new Set();
        for (const zeile of seite.querySelectorAll("#erinnerungsliste tr[data-id][data-faellig]")) {
            const id = zeile.dataset.id;
            const zeit = Number(zeile.dataset.faellig) * 1000;
            if (!zeit) continue;
            offen.add(id);
            if (geplant.has(id) || faellig.has(id)) continue;
            const warte = zeit - Date.now();
            const betreff = zeile.dataset.betreff || "";
            if (warte <= 0) melde(id, betreff);
            // timers are capped at about 24 days; a later one is planned by a later load
            else if (warte < 2 ** 31) geplant.set(id, window.setTimeout(() => { geplant.delete(id); melde(id, betreff); }, warte));
        }
        // acknowledged meanwhile: no more cue
        for (const [id, zeitgeber] of geplant) if (!offen.has(id)) { window.clearTimeout(zeitgeber); geplant.delete(id); }
        for (const id of [...faellig.keys()]) if (!offen.has(id)) faellig.delete(id);
        zeige();
    }

    lade();
    window.setInterval(lade, 60000);
})();
