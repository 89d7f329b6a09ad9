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

    const knoten = [...document.querySelectorAll("#abschnitt-daten > li")].map((li) => ({
        id: li.dataset.id,
        parent: li.dataset.parent,
        art: Number(li.dataset.art) || 0,
        name: li.textContent,
    }));
    const nachId = new Map(knoten.map((k) => [k.id, k]));
    // A sector whose parent is no open sector of the list stands at the top, as does one caught in a cycle.
    function imZyklus(k) {
        const gesehen = new Set();
        for (let p = k; p && nachId.has(p.parent); p = nachId.get(p.parent)) {
            if (gesehen.has(p.id)) return true;
            gesehen.add(p.id);
        }
        return false;
    }
    const kinder = new Map();
    const oben = [];
    for (const k of knoten) {
        if (nachId.has(k.parent) && k.parent !== k.id && !imZyklus(k)) {
            if (!kinder.has(k.parent)) kinder.set(k.parent, []);
            kinder.get(k.parent).push(k);
        } else {
            oben.push(k);
        }
    }
    // The command first, then the sectors beside it, then the others.
    const rang = (k) => (k.art === 1 ? 0 : k.art === 2 ? 1 : 2);
    oben.sort((a, b) => rang(a) - rang(b));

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
    const gezeigt = new Set();
    for (const k of oben) baum.append(eintrag(k, 0, gezeigt));
    document.getElementById("abschnitt-leer").hidden = knoten.length > 0;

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
            return;
        }
        window.location.reload();
    });
})();
