// vyx:web – Assistent auf der Startseite: Unterhaltungen mit dem Sprachmodell (wählen, umbenennen,
// löschen), Befehle als Vorlage der Frage. Die Frage geht als Aufgabe an die Schnittstelle; die Antwort
// meldet der Server auf dem Kanal des Benutzers, dann wird der gemeldete Gesprächsschritt geladen. Die
// offene Unterhaltung bleibt über ein Neuladen der Seite offen.
"use strict";

(function () {
    const karte = document.getElementById("assistent");
    if (!karte) return;
    const verlauf = document.getElementById("assistent-verlauf");
    const formular = document.getElementById("assistent-formular");
    const eingabe = document.getElementById("assistent-text");
    const meldung = document.getElementById("assistent-meldung");
    const gespraeche = document.getElementById("assistent-gespraeche");
    const auswahl = document.getElementById("assistent-unterhaltung");
    const titelFormular = document.getElementById("assistent-titel-formular");
    const titelFeld = document.getElementById("assistent-neuer-titel");
    const befehl = document.getElementById("assistent-befehl");
    const speicher = "vyx-assistent-unterhaltung";
    let unterhaltung = null;
    const frueh = new Map();

    async function aktion(name, daten) {
        const antwort = await vyx.sende("/action/" + name, daten || {});
        const j = vyx.json(antwort.text);
        if (!j) throw new Error(vyx.fehlerText(antwort));
        if (!j.success) throw new Error(j.error);
        return j.data;
    }

    function fehler(form, e) {
        vyxform.zeige(form, e.message || String(e), "fehler");
    }

    function zeile(rolle, text) {
        const p = document.createElement("p");
        p.className = "assistent-" + rolle;
        p.textContent = text;
        verlauf.appendChild(p);
        verlauf.scrollTop = verlauf.scrollHeight;
        return p;
    }

    // The result of one turn's rows: the last answer, else the last error text.
    function ergebnis(reihen) {
        const antworten = reihen.filter((r) => r.antwort);
        if (antworten.length) return { antwort: antworten[antworten.length - 1].antwort };
        const fehlerReihen = reihen.filter((r) => r.fehler);
        if (fehlerReihen.length) return { fehler: fehlerReihen[fehlerReihen.length - 1].fehler };
        return null;
    }

    function merke(id) {
        unterhaltung = id ? String(id) : null;
        try {
            if (unterhaltung) sessionStorage.setItem(speicher, unterhaltung);
            else sessionStorage.removeItem(speicher);
        } catch (e) {
            /* without storage the conversation is not kept over a reload */
        }
        auswahl.value = unterhaltung || "";
    }

    async function ladeListe() {
        const liste = await aktion("llm/list");
        const alt = auswahl.value;
        auswahl.replaceChildren(new Option("Neue Unterhaltung", ""));
        for (const u of liste || []) auswahl.append(new Option(u.titel || "Unterhaltung " + u.id, String(u.id)));
        auswahl.value = [...auswahl.options].some((o) => o.value === alt) ? alt : "";
        return liste || [];
    }

    // Shows the whole conversation, turn by turn; a turn without result yet waits.
    async function zeigeUnterhaltung() {
        verlauf.replaceChildren();
        if (!unterhaltung) return;
        const reihen = await aktion("llm/get", { id: unterhaltung });
        const schritte = new Map();
        for (const r of reihen || []) {
            if (!schritte.has(r.turn_nr)) schritte.set(r.turn_nr, []);
            schritte.get(r.turn_nr).push(r);
        }
        for (const [, teil] of [...schritte].sort((a, b) => a[0] - b[0])) {
            const frage = teil.find((r) => r.prompt);
            if (frage) zeile("frage", frage.prompt);
            const e = ergebnis(teil);
            if (e && e.antwort) zeile("antwort", e.antwort);
            else if (e) zeile("fehler", e.fehler);
            else {
                const w = zeile("wartet", "Die Antwort wird erstellt …");
                w.classList.add("assistent-wartet");
                if (teil[0].aufgabe_id) w.dataset.aufgabe = String(teil[0].aufgabe_id);
            }
        }
    }

    // The notice names its task: the rows of that task give the answer, or the error of the turn.
    async function ladeAntwort(nachricht) {
        if (!unterhaltung || String(nachricht.conversation_id) !== String(unterhaltung)) return;
        const aufgabe = String(nachricht.aufgabe_id);
        const reihen = (await aktion("llm/get", { id: unterhaltung })) || [];
        const eigene = reihen.filter((r) => String(r.aufgabe_id) === aufgabe);
        const wartend = verlauf.querySelector('.assistent-wartet[data-aufgabe="' + CSS.escape(aufgabe) + '"]');
        if (!wartend && !eigene.length) return;
        const e = ergebnis(eigene) ||
            { fehler: "Das Sprachmodell hat keine Antwort geliefert (Status " + nachricht.status + ")." };
        const p = document.createElement("p");
        if (e.antwort) {
            p.className = "assistent-antwort";
            p.textContent = e.antwort;
        } else {
            p.className = "assistent-fehler";
            p.textContent = e.fehler;
        }
        if (wartend) wartend.replaceWith(p);
        else frueh.set(aufgabe, p); // the notice came before the answer of llm/send
        verlauf.scrollTop = verlauf.scrollHeight;
    }

    async function ladeBefehle() {
        try {
            for (const b of (await aktion("llm/commands_list")) || [])
                befehl.append(new Option(b.name + " – " + b.description, b.name));
        } catch (e) {
            /* no commands: the choice stays empty */
        }
        befehl.hidden = befehl.previousElementSibling.hidden = befehl.options.length < 2;
    }

    befehl.addEventListener("change", async () => {
        if (!befehl.value) return;
        try {
            eingabe.value = (await aktion("llm/commands_get", { name: befehl.value })).content;
            eingabe.focus();
        } catch (e) {
            fehler(formular, e);
        }
    });

    auswahl.addEventListener("change", async () => {
        vyxform.loesche(gespraeche);
        merke(auswahl.value);
        try {
            await zeigeUnterhaltung();
        } catch (e) {
            fehler(gespraeche, e);
        }
    });

    document.getElementById("assistent-umbenennen").addEventListener("click", () => {
        if (!unterhaltung) {
            vyxform.zeige(gespraeche, "Bitte wählen Sie zuerst eine Unterhaltung.", "fehler");
            return;
        }
        titelFeld.value = auswahl.selectedOptions[0] ? auswahl.selectedOptions[0].text : "";
        titelFormular.hidden = false;
        titelFeld.focus();
    });
    document.getElementById("assistent-titel-abbrechen").addEventListener("click", () => {
        vyxform.loesche(titelFormular);
        titelFormular.hidden = true;
    });
    titelFormular.addEventListener("submit", async (ereignis) => {
        ereignis.preventDefault();
        vyxform.loesche(titelFormular);
        try {
            await aktion("llm/rename", { id: unterhaltung, titel: titelFeld.value });
            titelFormular.hidden = true;
            await ladeListe();
        } catch (e) {
            fehler(titelFormular, e);
        }
    });

    document.getElementById("assistent-loeschen").addEventListener("click", async () => {
        vyxform.loesche(gespraeche);
        if (!unterhaltung) {
            vyxform.zeige(gespraeche, "Bitte wählen Sie zuerst eine Unterhaltung.", "fehler");
            return;
        }
        const titel = auswahl.selectedOptions[0] ? auswahl.selectedOptions[0].text : "";
        if (!(await vyxform.frage("Unterhaltung „" + titel + "“ löschen?", "Löschen"))) return;
        try {
            await aktion("llm/delete", { id: unterhaltung });
            merke(null);
            verlauf.replaceChildren();
            await ladeListe();
        } catch (e) {
            fehler(gespraeche, e);
        }
    });

    async function start() {
        try {
            const status = await aktion("llm/status");
            if (!status.active) {
                vyx.meldung(meldung, "Es ist keine Schnittstelle zum Sprachmodell eingerichtet.", "hinweis");
                formular.hidden = true;
                gespraeche.hidden = true;
                karte.hidden = false;
                return;
            }
            karte.hidden = false;
            vyxLive.empfange(function (n) {
                if (n.type === "llm_answer") ladeAntwort(n).catch((e) => fehler(formular, e));
            });
            vyxLive.start(["llm/user/" + status.benutzer]);
            const liste = await ladeListe();
            let gemerkt = null;
            try {
                gemerkt = sessionStorage.getItem(speicher);
            } catch (e) {
                gemerkt = null;
            }
            if (gemerkt && liste.some((u) => String(u.id) === gemerkt)) {
                merke(gemerkt);
                await zeigeUnterhaltung();
            } else merke(null);
            await ladeBefehle();
        } catch (e) {
            vyx.meldung(meldung, e.message);
        }
    }

    formular.addEventListener("submit", async function (ereignis) {
        ereignis.preventDefault();
        const text = eingabe.value.trim();
        if (!text) return;
        vyxform.loesche(formular);
        try {
            if (!unterhaltung) {
                merke((await aktion("llm/new", { titel: text.slice(0, 60) })).id);
                await ladeListe();
                auswahl.value = unterhaltung;
            }
            const gesendet = await aktion("llm/send", {
                conversation_id: unterhaltung,
                text: text,
                page_path: location.pathname,
                page_title: document.title,
            });
            zeile("frage", text);
            const w = zeile("wartet", "Die Antwort wird erstellt …");
            w.classList.add("assistent-wartet");
            w.dataset.aufgabe = String(gesendet.aufgabe_id);
            if (frueh.has(w.dataset.aufgabe)) {
                w.replaceWith(frueh.get(w.dataset.aufgabe));
                frueh.delete(w.dataset.aufgabe);
            }
            eingabe.value = "";
            befehl.value = "";
        } catch (e) {
            fehler(formular, e);
        }
    });

    start();
})();
