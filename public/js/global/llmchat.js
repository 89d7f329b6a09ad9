// vyx:web – Assistent auf der Startseite: Unterhaltungen mit dem Sprachmodell (wählen, umbenennen,
// löschen), Befehle als Vorlage der Frage. Die Frage geht als Aufgabe an die Schnittstelle; die Antwort
// meldet der Server auf dem Kanal des Benutzers, dann wird der gemeldete Gesprächsschritt geladen. Die
// offene Unterhaltung bleibt über ein Neuladen der Seite offen. Aufgaben des Sprachmodells zu einem
// Einsatz oder einer Lage: starten, auflisten, Ergebnis ansehen; die Liste folgt den Meldungen.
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

    // ---- Aufgaben zu einem Einsatz oder einer Lage ----
    const aufgaben = document.getElementById("assistent-aufgaben");
    const aufgabenFormular = document.getElementById("assistent-aufgaben-formular");
    const bezug = document.getElementById("assistent-aufgaben-bezug");
    const nummer = document.getElementById("assistent-aufgaben-nummer");
    const typFeld = document.getElementById("assistent-aufgabe-typ");
    const typen = document.getElementById("assistent-aufgabe-typen");
    const paramsFeld = document.getElementById("assistent-aufgabe-params");
    const liste = document.getElementById("assistent-aufgabenliste");
    const leer = document.getElementById("assistent-aufgaben-leer");
    const detail = document.getElementById("assistent-aufgabe");
    const bezugSpeicher = "vyx-assistent-aufgaben";
    const statusWort = { fertig: "fertig", fehler: "fehlgeschlagen", running: "läuft", unbekannt: "unbekannt" };
    let offeneAufgabe = null;

    function bezugsDaten() {
        const n = nummer.value.trim();
        if (!/^[1-9][0-9]*$/.test(n)) throw new Error("Bitte geben Sie die Nummer des Einsatzes oder der Lage an.");
        return bezug.value === "lage" ? { lage_id: n } : { einsatznummer: n };
    }

    function merkeBezug() {
        try {
            sessionStorage.setItem(bezugSpeicher, JSON.stringify({ bezug: bezug.value, nummer: nummer.value }));
        } catch (e) {
            /* without storage the choice is not kept over a reload */
        }
    }

    function zelle(tr, text, klasse) {
        const td = document.createElement("td");
        td.textContent = text;
        if (klasse) td.className = klasse;
        tr.appendChild(td);
        return td;
    }

    async function ladeAufgaben() {
        const reihen = (await aktion("llm/tasks/list", bezugsDaten())) || [];
        const body = liste.tBodies[0];
        body.replaceChildren();
        const bekannt = new Set([...typen.options].map((o) => o.value));
        for (const a of reihen) {
            const tr = document.createElement("tr");
            tr.dataset.aufgabe = String(a.aufgabe_id);
            tr.className = "aufgabe-" + a.status;
            zelle(tr, String(a.aufgabe_id));
            zelle(tr, a.task_type);
            const erstellt = zelle(tr, a.add_time, "aufgabe-erstellt");
            if (a.add_user) {
                const von = document.createElement("span");
                von.className = "aufgabe-von";
                von.textContent = a.add_user;
                erstellt.append(document.createElement("br"), von);
            }
            zelle(tr, statusWort[a.status] || a.status, "aufgabe-status");
            zelle(tr, a.preview, "aufgabe-vorschau");
            const knopf = document.createElement("button");
            knopf.type = "button";
            knopf.className = "knopf knopf-hell knopf-klein aufgabe-oeffnen";
            knopf.textContent = "Ansehen";
            knopf.addEventListener("click", () => zeigeAufgabe(a.aufgabe_id).catch((e) => fehler(aufgabenFormular, e)));
            zelle(tr, "").appendChild(knopf);
            if (offeneAufgabe === String(a.aufgabe_id)) tr.classList.add("gewaehlt");
            body.appendChild(tr);
            if (a.task_type && !bekannt.has(a.task_type)) {
                bekannt.add(a.task_type);
                typen.append(new Option(a.task_type));
            }
        }
        liste.hidden = reihen.length === 0;
        leer.hidden = reihen.length !== 0;
    }

    function setze(id, text) {
        const el = document.getElementById(id);
        el.textContent = text || "";
        el.hidden = !text;
        return el;
    }

    async function zeigeAufgabe(id) {
        const gewaehlt = String(id);
        offeneAufgabe = gewaehlt;
        const a = await aktion("llm/tasks/get", { aufgabe_id: id });
        // meanwhile another task was opened: a late answer does not replace it
        if (offeneAufgabe !== gewaehlt) return;
        document.getElementById("assistent-aufgabe-nr").textContent = String(a.aufgabe_id);
        document.getElementById("assistent-aufgabe-art").textContent = a.task_type || "";
        document.getElementById("assistent-aufgabe-status").textContent = statusWort[a.status] || a.status;
        document.getElementById("assistent-aufgabe-begonnen").textContent = a.started_at || "–";
        document.getElementById("assistent-aufgabe-fertig").textContent = a.finished_at || "–";
        setze("assistent-aufgabe-fehler", a.fehler);
        let zusammenfassung = "", rest = "";
        if (typeof a.antwort_raw === "string") rest = a.antwort_raw;
        else if (typeof a.antwort === "string") zusammenfassung = a.antwort;
        else if (a.antwort && typeof a.antwort === "object") {
            if (typeof a.antwort.zusammenfassung === "string") zusammenfassung = a.antwort.zusammenfassung;
            rest = JSON.stringify(a.antwort, null, 2);
        } else if (a.antwort !== null && a.antwort !== undefined) rest = String(a.antwort);
        if (!zusammenfassung && !rest && !a.fehler && a.status !== "fehler")
            zusammenfassung = a.status === "running" ? "Das Ergebnis wird erstellt …" : "Kein Ergebnis.";
        setze("assistent-aufgabe-zusammenfassung", zusammenfassung);
        setze("assistent-aufgabe-antwort", rest);
        for (const tr of liste.tBodies[0].rows) tr.classList.toggle("gewaehlt", tr.dataset.aufgabe === offeneAufgabe);
        detail.hidden = false;
    }

    function aufgabeGemeldet(n) {
        if (aufgaben.hidden) return;
        const id = String(n.aufgabe_id);
        const inListe = [...liste.tBodies[0].rows].some((tr) => tr.dataset.aufgabe === id);
        // a chat turn names its conversation by number, a task by its type
        if (!inListe && /^[0-9]+$/.test(String(n.conversation_id))) return;
        if (nummer.value.trim()) ladeAufgaben().catch((e) => fehler(aufgabenFormular, e));
        if (offeneAufgabe === id) zeigeAufgabe(id).catch((e) => fehler(aufgabenFormular, e));
    }

    async function zeigeBezug() {
        vyxform.loesche(aufgabenFormular);
        merkeBezug();
        detail.hidden = true;
        offeneAufgabe = null;
        try {
            await ladeAufgaben();
        } catch (e) {
            liste.hidden = leer.hidden = true;
            fehler(aufgabenFormular, e);
        }
    }

    document.getElementById("assistent-aufgaben-anzeigen").addEventListener("click", zeigeBezug);
    bezug.addEventListener("change", () => {
        if (nummer.value.trim()) zeigeBezug();
    });
    nummer.addEventListener("change", () => {
        if (nummer.value.trim()) zeigeBezug();
    });
    document.getElementById("assistent-aufgabe-schliessen").addEventListener("click", () => {
        detail.hidden = true;
        offeneAufgabe = null;
        for (const tr of liste.tBodies[0].rows) tr.classList.remove("gewaehlt");
    });

    aufgabenFormular.addEventListener("submit", async (ereignis) => {
        ereignis.preventDefault();
        vyxform.loesche(aufgabenFormular);
        try {
            const daten = bezugsDaten();
            const text = paramsFeld.value.trim();
            let params = {};
            if (text) {
                try {
                    params = JSON.parse(text);
                } catch (e) {
                    params = null;
                }
                if (!params || typeof params !== "object" || Array.isArray(params))
                    throw new Error("\"params\" muss ein JSON-Objekt sein.");
            }
            // a situation's task names its situation as a number among the parameters
            if (daten.lage_id) params = Object.assign({ lage_id: Number(daten.lage_id) }, params);
            const gestartet = await aktion("llm/tasks/start", {
                task_type: typFeld.value,
                einsatznummer: daten.einsatznummer || "",
                params: Object.keys(params).length ? JSON.stringify(params) : "",
            });
            merkeBezug();
            offeneAufgabe = String(gestartet.aufgabe_id);
            await ladeAufgaben();
            await zeigeAufgabe(gestartet.aufgabe_id);
            vyxform.zeige(aufgabenFormular, "Aufgabe " + gestartet.aufgabe_id + " gestartet.", "erfolg");
        } catch (e) {
            fehler(aufgabenFormular, e);
        }
    });

    async function starteAufgaben() {
        let gemerkt = null;
        try {
            gemerkt = JSON.parse(sessionStorage.getItem(bezugSpeicher) || "null");
        } catch (e) {
            gemerkt = null;
        }
        if (gemerkt && gemerkt.nummer) {
            bezug.value = gemerkt.bezug === "lage" ? "lage" : "einsatz";
            nummer.value = gemerkt.nummer;
        }
        aufgaben.hidden = false;
        if (nummer.value.trim()) await zeigeBezug();
    }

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
                if (n.type !== "llm_answer") return;
                ladeAntwort(n).catch((e) => fehler(formular, e));
                aufgabeGemeldet(n);
            });
            vyxLive.nachNeuverbindung(function () {
                zeigeUnterhaltung().catch((e) => fehler(formular, e));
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
            await starteAufgaben();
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
