// vyx:web – Abschnitte eines Einsatzes: Baum aus der Liste der offenen Abschnitte, Neuanlage.
"use strict";

(function () {
    const bereich = document.getElementById("abschnitte");
    if (!bereich) return;
    const einsatznummer = bereich.dataset.einsatznummer;
    const baum = document.getElementById("abschnitt-baum");
    const auswahl = document.getElementById("abschnitt-parent");
    const formular = document.getElementById("abschnitt-neu");
    const meldung = document.getElementById("abschnitt-meldung");
    const artText = { 1: "Einsatzleitung", 2: "neben der Einsatzleitung" };

    // The open sectors as the page lists them (read again when the list is taken over live).
    let knoten = [];
    let nachId = new Map();
    const kinder = new Map();
    const oben = [];
    // A sector whose parent is no open sector of the list stands at the top, as does one caught in a cycle.
    function imZyklus(k) {
        const gesehen = new Set();
        for (let p = k; p && nachId.has(p.parent); p = nachId.get(p.parent)) {
            if (gesehen.has(p.id)) return true;
            gesehen.add(p.id);
        }
        return false;
    }
    function lesen() {
        knoten = [...document.querySelectorAll("#abschnitt-daten > li")].map((li) => ({
            id: li.dataset.id,
            parent: li.dataset.parent,
            art: Number(li.dataset.art) || 0,
            name: li.textContent,
            daten: { ...li.dataset },
        }));
        nachId = new Map(knoten.map((k) => [k.id, k]));
        kinder.clear();
        oben.length = 0;
        for (const k of knoten) {
            if (nachId.has(k.parent) && k.parent !== k.id && !imZyklus(k)) {
                if (!kinder.has(k.parent)) kinder.set(k.parent, []);
                kinder.get(k.parent).push(k);
            } else {
                oben.push(k);
            }
        }
        oben.sort((a, b) => rang(a) - rang(b));
    }
    // The command first, then the sectors beside it, then the others.
    function rang(k) {
        return k.art === 1 ? 0 : k.art === 2 ? 1 : 2;
    }

    function eintrag(k, ebene, gezeigt) {
        gezeigt.add(k.id);
        const li = document.createElement("li");
        li.className = "abschnitt abschnitt-art-" + k.art;
        li.dataset.id = k.id;
        const name = document.createElement("span");
        name.className = "abschnitt-name";
        name.textContent = k.name;
        li.append(name);
        if (artText[k.art]) {
            const art = document.createElement("span");
            art.className = "abschnitt-art";
            art.textContent = " (" + artText[k.art] + ")";
            li.append(art);
        }
        if (k.daten.eal) {
            const leitung = document.createElement("span");
            leitung.className = "abschnitt-leitung";
            leitung.textContent = " · Leitung: " + k.daten.eal;
            li.append(leitung);
        }
        const bearbeiten = document.createElement("button");
        bearbeiten.type = "button";
        bearbeiten.className = "knopf knopf-hell knopf-klein abschnitt-bearbeiten";
        bearbeiten.textContent = "Bearbeiten";
        bearbeiten.setAttribute("aria-label", "Abschnitt " + k.name + " bearbeiten");
        bearbeiten.addEventListener("click", () => bearbeite(k, li, bearbeiten));
        li.append(" ", bearbeiten);
        const unter = (kinder.get(k.id) || []).filter((c) => !gezeigt.has(c.id));
        if (unter.length) {
            const ul = document.createElement("ul");
            for (const c of unter) ul.append(eintrag(c, ebene + 1, gezeigt));
            li.append(ul);
        }
        if (k.art === 0) {
            const option = document.createElement("option");
            option.value = k.id;
            option.textContent = "\u00a0\u00a0".repeat(ebene) + k.name;
            auswahl.append(option);
        }
        return li;
    }
    function zeichnen() {
        const gewaehlt = auswahl.value;
        baum.textContent = "";
        for (const option of [...auswahl.options]) if (option.value !== "-1") option.remove();
        const gezeigt = new Set();
        for (const k of oben) baum.append(eintrag(k, 0, gezeigt));
        if ([...auswahl.options].some((o) => o.value === gewaehlt)) auswahl.value = gewaehlt;
        document.getElementById("abschnitt-leer").hidden = knoten.length > 0;
    }
    lesen();
    zeichnen();
    // Choices of the lists show their stored value.
    function werteSetzen(wurzel) {
        for (const wahl of wurzel.querySelectorAll("select[data-wert]")) wahl.value = wahl.getAttribute("data-wert");
    }
    werteSetzen(document);

    formular.addEventListener("submit", async (ereignis) => {
        ereignis.preventDefault();
        const werte = vyx.daten(formular);
        let aktion = "/action/einsatz/createabschnitt";
        const daten = { einsatznummer: einsatznummer, bezeichnung: werte.bezeichnung };
        if (werte.parent !== "-1") {
            aktion = "/action/einsatz/createunterabschnitt";
            daten.parent = werte.parent;
        } else if (werte.EINSATZLEITUNG !== "0") {
            daten.EINSATZLEITUNG = werte.EINSATZLEITUNG;
        }
        vyx.beschaeftigt(formular, true);
        const antwort = await vyx.sende(aktion, daten);
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
            meldung.tabIndex = -1;
            meldung.scrollIntoView({ block: "nearest" });
            meldung.focus({ preventScroll: true });
            return;
        }
        window.location.reload();
    });

    // A capture of a resource the sector already has (same name and type) adds to that resource's count.
    const ressourceNeu = document.getElementById("ressource-neu");
    if (ressourceNeu) {
        ressourceNeu.addEventListener("submit", async (ereignis) => {
            ereignis.preventDefault();
            const werte = vyx.daten(ressourceNeu);
            const bezeichnung = (werte.bezeichnung || "").trim();
            const typ = (werte.typ || "").trim();
            const anzahl = Number(werte.anzahl);
            const vorhanden = [...document.querySelectorAll("#ressourcen-liste tbody tr[data-id]")].find((tr) =>
                tr.dataset.abschnitt === werte.abschnitt && tr.dataset.bezeichnung === bezeichnung && tr.dataset.typ === typ);
            const daten = vorhanden && Number.isInteger(anzahl) && anzahl > 0
                ? { einsatznummer: einsatznummer, id: vorhanden.dataset.id, bezeichnung: bezeichnung, typ: typ,
                    anzahl: String(Number(vorhanden.dataset.anzahl) + anzahl) }
                : { ...werte, bezeichnung: bezeichnung, typ: typ };
            const antwort = await vyxform.sende(ressourceNeu, daten);
            if (antwort.ok) window.location.reload();
        });
    }

    // The edit form of one sector: name, lead, call sign, channel, phone, parent (move), position; delete.
    function feld(formular, name, text, wert, typ) {
        const id = "ab-" + formular.dataset.id + "-" + name;
        const label = document.createElement("label");
        label.htmlFor = id;
        label.textContent = text;
        const input = document.createElement("input");
        input.id = id;
        input.name = name;
        input.type = typ || "text";
        input.defaultValue = wert || "";
        if (typ === "text" || !typ) input.maxLength = 200;
        formular.append(label, input);
        return input;
    }
    function knopf(text, art) {
        const b = document.createElement("button");
        b.type = art || "submit";
        b.className = "knopf";
        b.textContent = text;
        return b;
    }
    function bearbeite(k, li, ausloeser) {
        const offen = li.querySelector(":scope > form.abschnitt-bearbeitung");
        if (offen) {
            offen.remove();
            ausloeser.setAttribute("aria-expanded", "false");
            if (ausstehend) aktualisieren();
            return;
        }
        ausloeser.setAttribute("aria-expanded", "true");
        const formular = document.createElement("form");
        formular.className = "formular abschnitt-bearbeitung";
        formular.id = "abschnitt-bearbeiten-" + k.id;
        formular.dataset.id = k.id;
        formular.action = "/action/einsatz/editabschnitt";
        formular.method = "post";
        const stand = document.createElement("input");
        stand.type = "hidden";
        stand.name = "lastchange";
        stand.value = k.daten.lastchange || "";
        formular.append(stand);
        feld(formular, "bezeichnung", "Bezeichnung", k.name).required = true;
        feld(formular, "eal", "Abschnittsleitung (Name)", k.daten.eal);
        feld(formular, "rufname", "Rufname der Leitung", k.daten.rufname);
        feld(formular, "kanal", "Kanal", k.daten.kanal);
        feld(formular, "telefon", "Telefon", k.daten.telefon, "tel");
        const zeichen = feld(formular, "taktzeichen", "Taktisches Zeichen (aus der Liste oder VYXTZ_…)", k.daten.taktzeichen);
        zeichen.maxLength = 2000;
        zeichen.setAttribute("list", "tz-vorlagen");
        zeichen.autocomplete = "off";
        if (k.art === 0) {
            const label = document.createElement("label");
            label.htmlFor = "ab-" + k.id + "-parent";
            label.textContent = "Verschieben unter";
            const wahl = document.createElement("select");
            wahl.id = "ab-" + k.id + "-parent";
            wahl.name = "parent";
            const oberste = new Option("– oberste Ebene –", "-1");
            wahl.append(oberste);
            for (const o of knoten) if (o.id !== k.id && o.art !== 2) wahl.append(new Option(o.name, o.id));
            wahl.value = nachId.has(k.parent) ? k.parent : "-1";
            formular.append(label, wahl);
        }
        const x = feld(formular, "koordx", "Position: Längengrad (x)", k.daten.koordx);
        const y = feld(formular, "koordy", "Position: Breitengrad (y)", k.daten.koordy);
        x.inputMode = y.inputMode = "decimal";
        const aktionen = document.createElement("p");
        aktionen.className = "aktionen";
        const speichern = knopf("Speichern");
        const loeschen = knopf("Löschen", "button");
        loeschen.className = "knopf knopf-hell";
        aktionen.append(speichern, " ", loeschen);
        formular.append(aktionen);
        formular.addEventListener("submit", async (ereignis) => {
            ereignis.preventDefault();
            const werte = vyx.daten(formular);
            // Only what the user changed, with the version the form was built from.
            const daten = { einsatznummer: einsatznummer, id: k.id, ...vyx.geaendert(formular) };
            delete daten.koordx;
            delete daten.koordy;
            if (werte.parent !== undefined && werte.parent !== (nachId.has(k.parent) ? k.parent : "-1")) daten.parent = werte.parent;
            else delete daten.parent;
            let antwort = await vyxform.sende(formular, daten);
            if (!antwort.ok) return;
            if (werte.koordx !== (k.daten.koordx || "") || werte.koordy !== (k.daten.koordy || "")) {
                antwort = await vyx.sende("/action/einsatz/setabschnittpos",
                    { einsatznummer: einsatznummer, id: k.id, koordx: werte.koordx, koordy: werte.koordy });
                if (!antwort.ok) {
                    vyxform.zeige(formular, vyx.fehlerText(antwort), "fehler");
                    return;
                }
            }
            window.location.reload();
        });
        loeschen.addEventListener("click", async () => {
            if (!(await vyxform.frage("Abschnitt „" + k.name + "“ löschen?", "Löschen"))) return;
            const antwort = await vyx.sende("/action/einsatz/deleteabschnitt", { einsatznummer: einsatznummer, abschnittid: k.id });
            if (!antwort.ok) {
                vyxform.zeige(formular, vyx.fehlerText(antwort), "fehler");
                return;
            }
            window.location.reload();
        });
        const unterliste = li.querySelector(":scope > ul");
        if (unterliste) li.insertBefore(formular, unterliste);
        else li.append(formular);
        formular.querySelector("input").focus();
    }

    // Live: a change of another workplace to the incident's sectors, resources, damages or patients
    // fetches the page again and takes over the lists and the sector choices. What the user is typing
    // in stays; an open edit form of a sector keeps the tree until it is closed.
    let ausstehend = false;
    function eingabeIn(element) {
        const aktiv = document.activeElement;
        return !!aktiv && element.contains(aktiv) && /^(INPUT|TEXTAREA|SELECT)$/.test(aktiv.tagName);
    }
    function uebernehmen(alt, neu) {
        if (!alt || !neu || eingabeIn(alt)) return false;
        const offen = [...alt.querySelectorAll("details[open][data-patient]")].map((d) => d.dataset.patient);
        alt.innerHTML = neu.innerHTML;
        for (const f of alt.querySelectorAll("form[data-weiter]")) vyxform.binde(f);
        for (const d of alt.querySelectorAll("details[data-patient]")) if (offen.includes(d.dataset.patient)) d.open = true;
        werteSetzen(alt);
        return true;
    }
    const aktualisieren = vyx.seitenLeser(function (neu) {
        for (const liste of ["ressourcen-liste", "schaeden-liste", "patienten-liste"])
            uebernehmen(document.querySelector("#" + liste + " tbody"), neu.querySelector("#" + liste + " tbody"));
        for (const id of ["ressource-abschnitt", "schaden-abschnitt", "patient-abschnitt"]) {
            const wahl = document.getElementById(id);
            const gewaehlt = wahl ? wahl.value : "";
            if (uebernehmen(wahl, neu.getElementById(id)) && [...wahl.options].some((o) => o.value === gewaehlt))
                wahl.value = gewaehlt;
        }
        if (baum.querySelector("form.abschnitt-bearbeitung") || eingabeIn(formular)) {
            ausstehend = true;
        } else {
            ausstehend = false;
            document.getElementById("abschnitt-daten").innerHTML = neu.getElementById("abschnitt-daten").innerHTML;
            lesen();
            zeichnen();
        }
    });
    formular.addEventListener("focusout", () => {
        if (ausstehend) setTimeout(() => { if (!eingabeIn(formular)) aktualisieren(); }, 0);
    });
    if (window.vyxLive && einsatznummer) {
        vyxLive.empfange((nachricht) => {
            if (nachricht && nachricht.type) aktualisieren();
        });
        vyxLive.start(["einsatz/" + einsatznummer], einsatznummer);
    }
})();
