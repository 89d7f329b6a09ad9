// vyx:web – Abschnittsverwaltung als Baum: ein Klick auf einen Eintrag öffnet seine Bearbeitung (Namen,
// Leitung, Sperre, Unterabschnitte, Einsätze und Einsatzmittel zuordnen, schließen).
"use strict";

(function () {
    const baum = document.getElementById("av-baum");
    if (!baum) return;
    const panel = document.getElementById("av-panel");
    const admin = (document.getElementById("av-rechte") || { dataset: {} }).dataset.admin === "1";
    const typText = { EA: "Einsatzabschnitt", UA: "Unterabschnitt", Einsatz: "Einsatz", EM: "Einsatzmittel", R: "Ressource", S: "Schaden" };
    const schliessAktion = { EA: "closeea", UA: "closeua", R: "closeressource", S: "closeschaden", EM: "removeem" };

    const knoten = [...document.querySelectorAll("#av-daten > li")].map((li) => ({
        id: li.dataset.id,
        typ: li.dataset.typ,
        parent: li.dataset.parent,
        name: li.textContent,
        d: { ...li.dataset },
    }));
    const nachId = new Map(knoten.map((k) => [k.id, k]));
    const kinder = new Map();
    const oben = [];
    for (const k of knoten) {
        if (nachId.has(k.parent) && k.parent !== k.id) {
            if (!kinder.has(k.parent)) kinder.set(k.parent, []);
            kinder.get(k.parent).push(k);
        } else oben.push(k);
    }

    let gewaehlt = null;
    function eintrag(k, gezeigt) {
        gezeigt.add(k.id);
        const li = document.createElement("li");
        li.className = "abschnitt av-" + (k.typ || "").toLowerCase();
        li.setAttribute("role", "treeitem");
        const knopf = document.createElement("button");
        knopf.type = "button";
        knopf.className = "av-knoten";
        knopf.dataset.id = k.id;
        const name = document.createElement("bdi");
        name.textContent = k.name;
        knopf.append(name);
        // an incident's entry names its keyword and place, a resource or damage its count and kind
        if (k.typ === "Einsatz" && k.d.einsatz) {
            const text = document.createElement("bdi");
            text.className = "av-einsatztext";
            text.textContent = k.d.einsatz;
            knopf.append(" – ", text);
        }
        knopf.append(" ", typText[k.typ] ? "(" + typText[k.typ] + ")" : "");
        if (k.typ === "R" || k.typ === "S")
            knopf.append(" · " + k.d.item_anzahl + (k.d.item_typ ? " " + k.d.item_typ : "") + (k.d.item_fraglich === "1" ? " (fraglich)" : ""));
        if (k.d.gesperrt === "1") knopf.append(" · gesperrt");
        if (k.d.funktion) knopf.append(" · " + k.d.funktion);
        knopf.addEventListener("click", () => waehle(k, knopf));
        li.append(knopf);
        const unter = (kinder.get(k.id) || []).filter((c) => !gezeigt.has(c.id));
        if (unter.length) {
            const ul = document.createElement("ul");
            ul.setAttribute("role", "group");
            for (const c of unter) ul.append(eintrag(c, gezeigt));
            li.append(ul);
        }
        return li;
    }
    const gezeigt = new Set();
    for (const k of oben) baum.append(eintrag(k, gezeigt));
    for (const k of knoten) if (!gezeigt.has(k.id)) baum.append(eintrag(k, gezeigt));
    document.getElementById("av-leer").hidden = knoten.length > 0;

    // the sub-sector form chooses its parent from the sectors
    const uaParent = document.getElementById("ua-parent");
    if (uaParent) for (const k of knoten) if (k.typ === "EA" || k.typ === "UA") uaParent.append(new Option(k.name, k.id));
    if (!admin) for (const e of document.querySelectorAll(".av-nur-admin")) e.remove();

    function feld(formular, name, text, wert, attr) {
        const id = "av-" + name;
        const label = document.createElement("label");
        label.htmlFor = id;
        label.textContent = text;
        const input = document.createElement("input");
        input.id = id;
        input.name = name;
        input.type = "text";
        input.defaultValue = wert || "";
        Object.assign(input, attr || {});
        formular.append(label, input);
        return input;
    }
    // A field with an id of its form, so that several forms of the panel may carry the same names.
    function feldIn(f, name, text, wert, attr) {
        const input = feld(f, name, text, wert, attr);
        input.id = f.getAttribute("id") + "-" + name;
        input.previousElementSibling.htmlFor = input.id;
        return input;
    }
    function verdeckt(f, name, wert) {
        const input = document.createElement("input");
        input.type = "hidden";
        input.name = name;
        input.value = wert;
        f.append(input);
    }
    function ankreuzen(f, name, text, an) {
        const label = document.createElement("label");
        const box = document.createElement("input");
        box.type = "checkbox";
        box.id = f.getAttribute("id") + "-" + name;
        box.checked = an;
        label.htmlFor = box.id;
        label.append(box, " " + text);
        f.append(label);
        return box;
    }
    // The fields of a resource or damage; `schaden` adds the uncertain flag and the tactical symbol.
    function gegenstandFelder(f, d, schaden) {
        feldIn(f, "bezeichnung", "Bezeichnung", d.bezeichnung, { required: true, maxLength: 200 });
        feldIn(f, "item_typ", schaden ? "Art des Schadens" : "Typ", d.item_typ, { maxLength: 100 });
        feldIn(f, "item_anzahl", "Anzahl", d.item_anzahl, { type: "number", min: 0 });
        if (!schaden) return () => ({});
        const box = ankreuzen(f, "item_fraglich", "Anzahl fraglich", d.item_fraglich === "1");
        feldIn(f, "taktzeichen", "Taktisches Zeichen (VYXTZ_…)", d.taktzeichen, { maxLength: 2000 });
        return () => ({ item_fraglich: box.checked ? "1" : "0" });
    }

    function formular(id, aktion, titel) {
        const f = document.createElement("form");
        f.id = id;
        f.className = "formular";
        f.method = "post";
        f.action = "/action/abschnittsverwaltung/" + aktion;
        if (titel) {
            const h = document.createElement("h3");
            h.textContent = titel;
            f.append(h);
        }
        return f;
    }
    function absenden(f, text) {
        const b = document.createElement("button");
        b.type = "submit";
        b.className = "knopf knopf-voll";
        b.textContent = text;
        f.append(b);
    }
    function binde(f, werte) {
        f.addEventListener("submit", async (e) => {
            e.preventDefault();
            const antwort = await vyxform.sende(f, werte ? werte(vyx.daten(f)) : null);
            if (antwort.ok) window.location.reload();
        });
    }

    function waehle(k, knopf) {
        if (gewaehlt) gewaehlt.removeAttribute("aria-current");
        gewaehlt = knopf;
        knopf.setAttribute("aria-current", "true");
        panel.textContent = "";
        const titel = document.createElement("h3");
        titel.id = "av-panel-titel";
        titel.textContent = (typText[k.typ] || k.typ) + ": " + k.name;
        panel.append(titel);
        const abschnitt = k.typ === "EA" || k.typ === "UA";
        if (abschnitt) {
            const f = formular("av-bearbeiten", k.typ === "EA" ? "editea" : "editua");
            const id = document.createElement("input");
            id.type = "hidden";
            id.name = "id";
            id.value = k.id;
            const stand = document.createElement("input");
            stand.type = "hidden";
            stand.name = "lastchange";
            stand.value = k.d.lastchange || "";
            f.append(id, stand);
            feld(f, "bezeichnung", "Bezeichnung", k.name, { required: true, maxLength: 200 });
            feld(f, "al_name", "Name des Leiters", k.d.al_name, { maxLength: 200 });
            feld(f, "al_rufname", "Rufname des Leiters", k.d.al_rufname, { maxLength: 50 });
            feld(f, "al_kanal", "Kanal", k.d.al_kanal, { maxLength: 100 });
            if (admin) feld(f, "vyxweb_funktion", "Funktion", k.d.funktion, { maxLength: 24 });
            if (k.typ === "EA") {
                const label = document.createElement("label");
                const box = document.createElement("input");
                box.type = "checkbox";
                box.id = "av-gesperrt";
                box.checked = k.d.gesperrt === "1";
                // only an administrator unlocks a locked sector
                box.disabled = box.checked && !admin;
                label.append(box, " Gesperrt");
                f.append(label);
                // only what the user changed goes, with the version the form was built from
                binde(f, () => ({ ...vyx.geaendert(f), ...(box.checked !== (k.d.gesperrt === "1") ? { gesperrt: box.checked ? "1" : "0" } : {}) }));
            } else binde(f, () => vyx.geaendert(f));
            absenden(f, "Speichern");
            panel.append(f);

            const ua = formular("av-unterabschnitt", "createua", "Unterabschnitt anlegen");
            const p = document.createElement("input");
            p.type = "hidden";
            p.name = "parent";
            p.value = k.id;
            ua.append(p);
            feld(ua, "bezeichnung", "Bezeichnung", "", { required: true, maxLength: 200, id: "av-ua-bezeichnung" });
            ua.querySelector("label:last-of-type").htmlFor = "av-ua-bezeichnung";
            absenden(ua, "Anlegen");
            binde(ua);
            panel.append(ua);

            const einsatz = formular("av-einsatz", "addeinsatz", "Einsatz zuordnen");
            const p2 = p.cloneNode();
            einsatz.append(p2);
            const wahl = feld(einsatz, "einsatznummer", "Einsatz (Nummer oder aus der Liste)", "", { required: true, inputMode: "numeric", id: "av-einsatznummer" });
            einsatz.querySelector("label:last-of-type").htmlFor = "av-einsatznummer";
            wahl.setAttribute("list", "av-einsaetze");
            absenden(einsatz, "Einsatz zuordnen");
            binde(einsatz);
            panel.append(einsatz);

            const em = formular("av-einsatzmittel", "addem", "Einsatzmittel zuordnen");
            em.append(p.cloneNode());
            feld(em, "rufname", "Rufname", "", { required: true, maxLength: 30, id: "av-rufname" });
            em.querySelector("label:last-of-type").htmlFor = "av-rufname";
            absenden(em, "Einsatzmittel zuordnen");
            binde(em);
            panel.append(em);

            const alle = formular("av-einsatzmittel-einsatz", "addeinsatzmittelauseinsatz", "Alle Einsatzmittel eines Einsatzes zuordnen");
            verdeckt(alle, "parent", k.id);
            feldIn(alle, "einsatznummer", "Einsatz (Nummer oder aus der Liste)", "", { required: true, inputMode: "numeric" }).setAttribute("list", "av-einsaetze");
            absenden(alle, "Einsatzmittel des Einsatzes zuordnen");
            binde(alle);
            panel.append(alle);

            for (const schaden of [false, true]) {
                const f = formular(schaden ? "av-schaden-neu" : "av-ressource-neu", schaden ? "saveschaden" : "saveressource",
                    schaden ? "Schaden anlegen" : "Ressource anlegen");
                verdeckt(f, "parent", k.id);
                const extra = gegenstandFelder(f, { item_anzahl: schaden ? "1" : "0" }, schaden);
                absenden(f, schaden ? "Schaden anlegen" : "Ressource anlegen");
                binde(f, (w) => ({ ...w, ...extra() }));
                panel.append(f);
            }
        } else if (k.typ === "R" || k.typ === "S") {
            const schaden = k.typ === "S";
            const f = formular("av-bearbeiten", schaden ? "saveschaden" : "saveressource");
            verdeckt(f, "id", k.id);
            const extra = gegenstandFelder(f, { ...k.d, bezeichnung: k.name }, schaden);
            absenden(f, "Speichern");
            binde(f, (w) => ({ ...w, ...extra() }));
            panel.append(f);
        }
        const aktion = schliessAktion[k.typ] || "removeeinsatz";
        const zu = formular("av-schliessen", aktion);
        const zid = document.createElement("input");
        zid.type = "hidden";
        zid.name = "id";
        zid.value = k.id;
        zu.append(zid);
        absenden(zu, abschnitt ? "Abschnitt schließen" : "Entfernen");
        zu.querySelector("button").className = "knopf knopf-hell knopf-voll";
        zu.setAttribute("data-bestaetigen", "„" + k.name + "“ " + (abschnitt ? "schließen?" : "aus der Abschnittsverwaltung entfernen?"));
        zu.addEventListener("submit", async (e) => {
            e.preventDefault();
            if (!(await vyxform.frage(zu.getAttribute("data-bestaetigen"), abschnitt ? "Schließen" : "Entfernen"))) return;
            const antwort = await vyxform.sende(zu);
            if (antwort.ok) window.location.reload();
        });
        panel.append(zu);
        panel.hidden = false;
        panel.scrollIntoView({ block: "nearest" });
        const erstes = panel.querySelector("input:not([type=hidden])");
        if (erstes) erstes.focus();
    }
})();
