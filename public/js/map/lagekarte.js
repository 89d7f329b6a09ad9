// vyx:web – Lagekarte: zeigt die eingeschalteten Ebenen (eigene und die anderer Systeme, diese nur
// lesend) über der gewählten Hintergrundkarte, legt Ebenen an, löscht sie, kopiert Ebenen anderer Systeme
// in eine eigene, zeichnet auf der gewählten eigenen Ebene mit den Werkzeugen (Text, Linie mit oder ohne
// Pfeil, Fläche, Rechteck, Kreis, taktisches Zeichen, Ausbreitung), löscht Elemente, sichert den Stand der
// Karte und zeigt gesicherte Stände. Jede "MAP|…|LAYER|<id>"-Nachricht lädt ihre Ebene neu; eine neue
// Ebene erscheint in der Liste, eine gelöschte verschwindet aus Liste und Karte. Beschreibungen werden
// immer als Text gezeigt.
"use strict";

(function () {
    const auswahl = document.getElementById("ebene-id");
    const liste = document.getElementById("ebenen-liste");
    const flaeche = document.getElementById("lagekarte");
    const ebeneFormular = document.getElementById("ebene-formular");
    const werkzeugFormular = document.getElementById("werkzeug-formular");
    const historieFormular = document.getElementById("historie-formular");
    if (!window.L || !flaeche) return;

    const karte = L.map("lagekarte").setView([50.1, 8.7], 12);
    const params = new URLSearchParams(location.search);

    // Background: the configured tile sources; without one the page says how to configure one.
    const hintergrund = document.getElementById("hintergrund");
    let kacheln = null;
    function hintergrundZeigen() {
        if (kacheln) kacheln.remove();
        kacheln = null;
        if (!hintergrund.value) return;
        kacheln = L.tileLayer("/tiles/map/" + encodeURIComponent(hintergrund.value) + "/{z}/{x}/{y}.png", { maxZoom: 19 });
        kacheln.addTo(karte);
        kacheln.bringToBack();
    }
    if (params.get("karte") && [...hintergrund.options].some((o) => o.value === params.get("karte")))
        hintergrund.value = params.get("karte");
    document.getElementById("keine-kacheln").hidden = hintergrund.options.length > 0;
    document.getElementById("hintergrund-formular").hidden = hintergrund.options.length === 0;
    hintergrund.addEventListener("change", hintergrundZeigen);
    hintergrundZeigen();

    const lage = L.layerGroup().addTo(karte); // the current layers
    const stand = L.featureGroup(); // a saved snapshot while it is shown
    const ebenen = new Map(); // layer id -> Leaflet group of its elements
    let zeigtStand = false;

    // A text beside its form, scrolled into view and focused; an empty text clears it.
    function zeigen(formular, text, art) {
        if (text) vyxform.zeige(formular, text, art || "fehler");
        else vyxform.loesche(formular);
    }

    function beschriftung(text, farbe) {
        const span = document.createElement("span");
        span.textContent = text || "";
        if (farbe) span.style.color = farbe;
        return span;
    }

    function ebenenEintrag(id) {
        return liste.querySelector('li[data-layer="' + CSS.escape(String(id)) + '"]');
    }

    function eigeneEbene(id) {
        const li = ebenenEintrag(id);
        return !!li && li.classList.contains("ebene-eigen");
    }

    function zaehlen() {
        let n = 0;
        for (const g of ebenen.values()) n += g.getLayers().filter((l) => !l.istSpitze).length;
        flaeche.dataset.elemente = String(n);
    }

    // The head of an arrow at the line's end, turned along its last segment (the angle on screen does
    // not change with the zoom); it grows with the line's width.
    function pfeilspitze(latlngs, farbe, breite) {
        if (latlngs.length < 2) return null;
        const a = karte.project(latlngs[latlngs.length - 2], 0);
        const b = karte.project(latlngs[latlngs.length - 1], 0);
        const winkel = (Math.atan2(b.y - a.y, b.x - a.x) * 180) / Math.PI;
        const groesse = Math.max(18, Math.min(60, Math.round((Number(breite) || 2) * 5)));
        const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        svg.setAttribute("width", String(groesse));
        svg.setAttribute("height", String(groesse));
        svg.setAttribute("viewBox", "-9 -9 18 18");
        svg.style.transform = "rotate(" + winkel + "deg)";
        svg.classList.add("pfeilspitze");
        const spitze = document.createElementNS("http://www.w3.org/2000/svg", "path");
        spitze.setAttribute("d", "M 9 0 L -7 -7 L -3 0 L -7 7 Z");
        spitze.setAttribute("fill", farbe);
        svg.append(spitze);
        const halter = document.createElement("div");
        halter.append(svg);
        return L.marker(latlngs[latlngs.length - 1], {
            icon: L.divIcon({
                className: "karte-pfeil",
                html: halter,
                iconSize: [groesse, groesse],
                iconAnchor: [groesse / 2, groesse / 2],
            }),
            interactive: false,
            keyboard: false,
        });
    }

    // A tactical symbol at its place, centred, in its own proportions (0.4 px per unit of the symbol).
    const SYMBOLMASS = 0.4;
    function symbol(pos, pfad) {
        const bild = document.createElement("img");
        bild.className = "karte-symbol-bild";
        bild.alt = "";
        const halter = document.createElement("div");
        bild.addEventListener("load", function () {
            if (bild.naturalWidth) {
                bild.width = Math.max(8, Math.round(bild.naturalWidth * SYMBOLMASS));
                bild.height = Math.max(8, Math.round(bild.naturalHeight * SYMBOLMASS));
            }
            bild.classList.add("geladen");
        });
        // a symbol that cannot be drawn still marks its place
        bild.addEventListener("error", function () {
            const ersatz = document.createElement("span");
            ersatz.className = "karte-symbol-fehlt";
            ersatz.textContent = "?";
            ersatz.title = "Dieses Zeichen kann nicht gezeichnet werden.";
            bild.replaceWith(ersatz);
        });
        bild.src = pfad;
        halter.append(bild);
        return L.marker(pos, { icon: L.divIcon({ className: "karte-symbol", html: halter, iconSize: null }), keyboard: false });
    }

    // The point `meter` away from `pos` towards `grad` (0 = north, clockwise); near enough for a few km.
    function versetzt(pos, meter, grad) {
        const w = (grad * Math.PI) / 180;
        const breite = pos.lat + (meter * Math.cos(w)) / 111320;
        const laenge = pos.lng + (meter * Math.sin(w)) / (111320 * Math.cos((pos.lat * Math.PI) / 180));
        return L.latLng(breite, laenge);
    }

    function zahl(wert, vorgabe) {
        return typeof wert === "number" && isFinite(wert) ? wert : vorgabe;
    }

    // A simple spread: around the source the radius of each area, and with a wind its lobe downwind
    // (the wind direction is where the wind comes from).
    const BEREICHE = [
        { art: "absperr", name: "Absperrbereich", stil: { color: "#b9770e", weight: 2, dashArray: "6 4", fillColor: "#f5b041", fillOpacity: 0.2 } },
        { art: "gefahr", name: "Gefahrenbereich", stil: { color: "#b03a2e", weight: 2, fillColor: "#e74c3c", fillOpacity: 0.3 } },
    ];
    function ausbreitung(pos, p) {
        const gruppe = L.featureGroup();
        const wind = zahl(p.windrichtung, -1);
        const zeilen = [];
        for (const b of BEREICHE) {
            const quelle = zahl(p[b.art + "Quellradius"], 0);
            const keule = zahl(p[b.art + "Keuleradius"], -1);
            const winkel = zahl(p[b.art + "Keulewinkel"], 0);
            if (quelle > 0) L.circle(pos, Object.assign({ radius: quelle }, b.stil)).addTo(gruppe);
            if (wind >= 0 && keule > 0 && winkel > 0) {
                const richtung = (wind + 180) % 360;
                const offen = Math.min(winkel, 360);
                const schritte = Math.max(2, Math.ceil(offen / 5));
                const punkte = [pos];
                for (let i = 0; i <= schritte; i++) punkte.push(versetzt(pos, keule, richtung - offen / 2 + (offen * i) / schritte));
                L.polygon(punkte, b.stil).addTo(gruppe);
            }
            zeilen.push(b.name + ": " + quelle + " m" + (wind >= 0 && keule > 0 && winkel > 0 ? ", Keule " + keule + " m / " + winkel + "°" : ""));
        }
        L.circleMarker(pos, { radius: 5, color: "#7b241c", weight: 2, fillColor: "#ffffff", fillOpacity: 1 }).addTo(gruppe);
        gruppe.beschreibung = "Ausbreitung" + (wind >= 0 ? " (Wind aus " + wind + "°)" : "") + " – " + zeilen.join("; ");
        return gruppe;
    }

    function zeichnen(feature, gruppe, layerId) {
        if (!feature) return;
        if (feature.type === "FeatureCollection") return (feature.features || []).forEach((f) => zeichnen(f, gruppe, layerId));
        const p = feature.properties || {};
        const g = feature.geometry || {};
        const stil = { color: p.stroke || "red", weight: p.strokewidth || 2, fillColor: p.fill || "white" };
        let objekt = null;
        let spitze = null;
        let text = p.description;
        if (g.type === "Point" && Array.isArray(g.coordinates) && g.coordinates.length === 2) {
            const pos = L.latLng(g.coordinates[1], g.coordinates[0]);
            if (typeof p.radius === "number") objekt = L.circle(pos, Object.assign({ radius: p.radius }, stil));
            else if (p.iconPath) objekt = symbol(pos, p.iconPath);
            else if (p.subType === "SimpleAusbreitung") {
                objekt = ausbreitung(pos, p);
                text = objekt.beschreibung;
            } else objekt = L.marker(pos, { icon: L.divIcon({ className: "karte-text", html: beschriftung(p.description, p.fontcolor) }) });
        } else if (g.type === "LineString" && Array.isArray(g.coordinates)) {
            const punkte = g.coordinates.map((c) => L.latLng(c[1], c[0]));
            objekt = L.polyline(punkte, stil);
            if (p.isArrow === true || p.isArrow === "true") spitze = pfeilspitze(punkte, stil.color, stil.weight);
        } else if (g.type === "Polygon" && Array.isArray(g.coordinates) && Array.isArray(g.coordinates[0])) {
            objekt = L.polygon(g.coordinates[0].map((c) => [c[1], c[0]]), stil);
        }
        if (!objekt) return;
        objekt.elementId = p.id;
        objekt.layerId = layerId;
        objekt.on("click", function (e) {
            if (zeigtStand || werkzeug() !== "loeschen") return;
            L.DomEvent.stopPropagation(e);
            if (!eigeneEbene(objekt.layerId)) return zeigen(werkzeugFormular, "Ebenen anderer Systeme können nur gelesen werden.");
            loeschen(objekt.layerId, objekt.elementId);
        });
        if (text) objekt.bindTooltip(beschriftung(text));
        objekt.addTo(gruppe);
        if (spitze) {
            spitze.istSpitze = true;
            spitze.addTo(gruppe);
        }
    }

    function sichtbar(id) {
        const box = liste.querySelector('input.ebene-sichtbar[value="' + CSS.escape(String(id)) + '"]');
        return !!box && box.checked;
    }

    function entfernen(id) {
        const gruppe = ebenen.get(id);
        if (!gruppe) return;
        gruppe.remove();
        ebenen.delete(id);
    }

    async function laden(id) {
        id = String(id);
        if (!sichtbar(id)) {
            entfernen(id);
            zaehlen();
            return;
        }
        const antwort = await vyx.sende("/lagekarte/getlagekarte?layerid=" + encodeURIComponent(id), null, "GET");
        // a failed reading (also of the network) is named beside the layers; the next change reads again
        if (!antwort.ok)
            return zeigen(ebeneFormular, antwort.status ? "Die Ebene konnte nicht geladen werden (HTTP " + antwort.status + ")." : vyx.fehlerText(antwort));
        const daten = antwort.text ? vyx.json(antwort.text) : {};
        if (!daten) return zeigen(ebeneFormular, "Die Ebene konnte nicht geladen werden.");
        if (!sichtbar(id)) return;
        let gruppe = ebenen.get(id);
        if (!gruppe) {
            gruppe = L.layerGroup().addTo(lage);
            ebenen.set(id, gruppe);
        }
        gruppe.clearLayers();
        (daten.features || []).forEach((f) => zeichnen(f, gruppe, id));
        zaehlen();
    }

    function alleLaden() {
        for (const box of liste.querySelectorAll("input.ebene-sichtbar")) laden(box.value);
    }

    // An answer's refusal beside its form; true when the answer is ok (the form's text is cleared).
    function gelungen(formular, antwort) {
        zeigen(formular, antwort.ok ? "" : vyx.fehlerText(antwort));
        return antwort.ok;
    }

    // Zeichnen: Text, Kreis, Zeichen und Ausbreitung mit einem Klick, das Rechteck mit zwei Ecken, Linie
    // und Fläche aus Punkten, die "Fertig" speichert.
    const fertig = document.getElementById("zeichnen-fertig");
    const abbrechen = document.getElementById("zeichnen-abbrechen");
    const hinweis = document.getElementById("werkzeug-hinweis");
    const entwurf = L.layerGroup().addTo(karte);
    let punkte = [];

    const HINWEISE = {
        text: "Klicken Sie in die Karte, um den Text zu setzen.",
        linie: "Klicken Sie die Punkte der Linie in die Karte und dann auf „Fertig“.",
        flaeche: "Klicken Sie die Ecken der Fläche in die Karte und dann auf „Fertig“.",
        rechteck: "Klicken Sie zwei gegenüberliegende Ecken in die Karte.",
        kreis: "Klicken Sie den Mittelpunkt des Kreises in die Karte.",
        zeichen: "Stellen Sie das Zeichen zusammen und klicken Sie in die Karte, um es zu setzen.",
        ausbreitung: "Klicken Sie die Austrittsstelle in die Karte.",
        loeschen: "Klicken Sie ein Element einer eigenen Ebene an, um es zu löschen.",
    };

    function werkzeug() {
        const gewaehlt = document.querySelector('input[name="werkzeug"]:checked');
        return gewaehlt ? gewaehlt.value : "text";
    }

    function werkzeugZeigen() {
        const art = werkzeug();
        for (const teil of werkzeugFormular.querySelectorAll(".werkzeug-felder"))
            teil.hidden = !teil.dataset.werkzeuge.split(" ").includes(art);
        hinweis.textContent = HINWEISE[art] || "";
        if (art === "zeichen") vorschauZeigen();
    }

    function wert(id) {
        return document.getElementById(id).value.trim();
    }

    function entwurfZeigen() {
        entwurf.clearLayers();
        const stil = { color: wert("element-farbe") || "#ff0000", dashArray: "4 4", weight: 2 };
        punkte.forEach((p) => L.circleMarker(p, { radius: 4, color: stil.color }).addTo(entwurf));
        if (punkte.length > 1) L.polyline(punkte, stil).addTo(entwurf);
        fertig.disabled = zeigtStand || !punkte.length;
        abbrechen.disabled = zeigtStand || !punkte.length;
    }

    function verwerfen() {
        punkte = [];
        entwurfZeigen();
    }

    // Saves one Feature on the chosen layer; `mitText` adds the text field as description.
    async function speichern(geometrie, eigenschaften, mitText) {
        const id = auswahl.value;
        if (!id) return zeigen(werkzeugFormular, "Bitte zuerst eine Ebene anlegen.");
        const properties = Object.assign({}, eigenschaften);
        const text = wert("element-text");
        if (mitText !== false && text) properties.description = text;
        const feature = { type: "Feature", properties: properties, geometry: geometrie };
        const antwort = await vyx.sende("/action/lagekarte/savelagekartenelement?layerID=" + encodeURIComponent(id),
            new Blob([JSON.stringify(feature)], { type: "application/json" }));
        if (!gelungen(werkzeugFormular, antwort)) return;
        const box = liste.querySelector('input.ebene-sichtbar[value="' + CSS.escape(id) + '"]');
        if (box && !box.checked) {
            box.checked = true;
            laden(id);
        }
    }

    function strich() {
        return { stroke: wert("element-farbe") || "#ff0000" };
    }

    function lonLat(p) {
        return [p.lng, p.lat];
    }

    async function loeschen(layerId, elementId) {
        if (!layerId || elementId === undefined) return;
        gelungen(werkzeugFormular, await vyx.sende("/action/lagekarte/deletemapelement", { layerID: layerId, elementID: elementId }));
    }

    // The tactical symbol of the builder's choices: its symbol text as one XML element, and its identifier
    // "VYXTZ_" + Base64 of the text's ISO-8859-1 bytes (other characters as character references).
    const tz = {};
    for (const name of ["typ", "organisation", "bgcolor", "fgcolor", "einheitstyp", "fztyp", "icon1", "icon2", "schaden", "text", "textort", "funktion", "traeger", "rufname", "schriftgroesse"])
        tz[name] = document.getElementById("tz-" + name);
    tz.icon2.replaceChildren(...[...tz.icon1.children].map((k) => k.cloneNode(true)));
    tz.icon2.value = "";
    const vorschau = document.getElementById("tz-vorschau");
    const vorschauText = document.getElementById("tz-vorschau-text");

    function xmlWert(text) {
        let r = "";
        for (const z of text) {
            const c = z.codePointAt(0);
            if (z === "&") r += "&amp;";
            else if (z === "<") r += "&lt;";
            else if (z === ">") r += "&gt;";
            else if (z === '"') r += "&quot;";
            else if (z === "'") r += "&apos;";
            else if (c < 32) r += " ";
            else if (c > 255) r += "&#x" + c.toString(16).toUpperCase() + ";";
            else r += z;
        }
        return r;
    }

    function zeichenText() {
        const teile = [tz.typ.value];
        const dazu = (name, w) => {
            w = String(w).trim();
            if (w) teile.push(name + '="' + xmlWert(w) + '"');
        };
        dazu("bgcolor", tz.bgcolor.value);
        dazu("fgcolor", tz.fgcolor.value);
        const groesse = Number(tz.schriftgroesse.value);
        if (tz.schriftgroesse.value && Number.isInteger(groesse) && groesse > 0) dazu("fontsize", groesse);
        dazu("einheitstyp", tz.einheitstyp.value);
        dazu("fztyp", tz.fztyp.value);
        dazu("schaden", tz.schaden.value);
        dazu(tz.textort.value, tz.text.value);
        dazu("text_funktion", tz.funktion.value);
        dazu("text_traeger", tz.traeger.value);
        dazu("text_rufname", tz.rufname.value);
        dazu("iconbig", tz.icon1.value);
        dazu("iconbig", tz.icon2.value);
        return "<" + teile.join(" ") + "/>";
    }

    function zeichenKennung() {
        return "VYXTZ_" + btoa(zeichenText());
    }

    function vorschauZeigen() {
        const pfad = "/" + zeichenKennung() + ".svg";
        if (vorschau.getAttribute("src") === pfad) return;
        vorschau.classList.remove("geladen");
        vorschauText.textContent = "Vorschau wird geladen …";
        vorschau.src = pfad;
    }
    vorschau.addEventListener("load", function () {
        vorschau.classList.add("geladen");
        vorschauText.textContent = "Vorschau";
    });
    vorschau.addEventListener("error", function () {
        vorschauText.textContent = "Dieses Zeichen kann nicht gezeichnet werden.";
    });

    tz.organisation.addEventListener("change", function () {
        if (!tz.organisation.value) return;
        const [fuellung, schrift] = tz.organisation.value.split("|");
        tz.bgcolor.value = fuellung;
        tz.fgcolor.value = schrift;
    });
    for (const farbe of [tz.bgcolor, tz.fgcolor])
        farbe.addEventListener("input", function () {
            const paar = tz.bgcolor.value + "|" + tz.fgcolor.value;
            tz.organisation.value = [...tz.organisation.options].some((o) => o.value === paar) ? paar : "";
        });
    const zeichenFelder = document.getElementById("zeichen-felder");
    zeichenFelder.addEventListener("input", vorschauZeigen);
    zeichenFelder.addEventListener("change", vorschauZeigen);

    function ganzzahl(id, vorgabe) {
        const w = wert(id);
        if (w === "") return vorgabe;
        const n = Number(w);
        return Number.isFinite(n) ? Math.round(n) : NaN;
    }

    function ausbreitungWerte() {
        const werte = {
            subType: "SimpleAusbreitung",
            windrichtung: ganzzahl("ab-wind", -1),
            gefahrQuellradius: ganzzahl("ab-gefahr-quelle", 0),
            gefahrKeuleradius: ganzzahl("ab-gefahr-keule", -1),
            gefahrKeulewinkel: ganzzahl("ab-gefahr-winkel", 0),
            absperrQuellradius: ganzzahl("ab-absperr-quelle", 0),
            absperrKeuleradius: ganzzahl("ab-absperr-keule", -1),
            absperrKeulewinkel: ganzzahl("ab-absperr-winkel", 0),
        };
        if (Object.values(werte).some((w) => Number.isNaN(w))) return "Bitte nur ganze Zahlen eingeben.";
        if (werte.windrichtung > 359 || werte.windrichtung < -1) return "Die Windrichtung liegt zwischen 0 und 359 Grad.";
        const keule = werte.windrichtung >= 0 && ((werte.gefahrKeuleradius > 0 && werte.gefahrKeulewinkel > 0) || (werte.absperrKeuleradius > 0 && werte.absperrKeulewinkel > 0));
        if (werte.gefahrQuellradius <= 0 && werte.absperrQuellradius <= 0 && !keule)
            return "Bitte einen Radius oder, mit Windrichtung, eine Keule angeben.";
        return werte;
    }

    karte.on("click", function (e) {
        if (zeigtStand) return zeigen(werkzeugFormular, "Es wird ein gesicherter Stand gezeigt. Zum Zeichnen „Zurück zur aktuellen Lage“ wählen.");
        if (!auswahl.value) return zeigen(werkzeugFormular, "Bitte zuerst eine Ebene anlegen.");
        const art = werkzeug();
        if (art === "loeschen") return;
        const punkt = { type: "Point", coordinates: lonLat(e.latlng) };
        if (art === "text") {
            if (!wert("element-text")) return zeigen(werkzeugFormular, "Bitte einen Text eingeben.");
            return speichern(punkt, { fontcolor: wert("element-farbe") || "#000000" });
        }
        if (art === "kreis") {
            const radius = Number(wert("element-radius"));
            if (!(radius > 0)) return zeigen(werkzeugFormular, "Bitte einen Radius in Metern eingeben.");
            return speichern(punkt, Object.assign(strich(), { radius: radius }));
        }
        if (art === "zeichen") return speichern(punkt, { iconPath: zeichenKennung() });
        if (art === "ausbreitung") {
            const werte = ausbreitungWerte();
            if (typeof werte === "string") return zeigen(werkzeugFormular, werte);
            return speichern(punkt, werte, false);
        }
        punkte.push(e.latlng);
        if (art === "rechteck" && punkte.length === 2) {
            const [a, b] = punkte.map(lonLat);
            verwerfen();
            return speichern(
                { type: "Polygon", coordinates: [[a, [b[0], a[1]], b, [a[0], b[1]], a]] },
                Object.assign(strich(), { subType: "Rectangle" })
            );
        }
        entwurfZeigen();
    });

    fertig.addEventListener("click", function () {
        const art = werkzeug();
        const koordinaten = punkte.map(lonLat);
        if (art === "linie") {
            if (koordinaten.length < 2) return zeigen(werkzeugFormular, "Eine Linie braucht mindestens zwei Punkte.");
            verwerfen();
            return speichern({ type: "LineString", coordinates: koordinaten }, Object.assign(strich(), { isArrow: document.getElementById("element-pfeil").checked }));
        }
        if (art === "flaeche") {
            if (koordinaten.length < 3) return zeigen(werkzeugFormular, "Eine Fläche braucht mindestens drei Punkte.");
            verwerfen();
            return speichern({ type: "Polygon", coordinates: [koordinaten.concat([koordinaten[0]])] }, strich());
        }
        verwerfen();
    });
    abbrechen.addEventListener("click", verwerfen);
    document.querySelectorAll('input[name="werkzeug"]').forEach((r) =>
        r.addEventListener("change", function () {
            verwerfen();
            werkzeugZeigen();
        })
    );
    werkzeugZeigen();

    // The layer list: the page as the server renders it now (a layer of another browser appears), the
    // switches of the layers kept.
    const listeErneuern = vyx.seitenLeser(function (seite) {
        const neu = seite.getElementById("ebenen-liste");
        const neuAuswahl = seite.getElementById("ebene-id");
        if (!neu || !neuAuswahl) return;
        const an = new Map([...liste.querySelectorAll("input.ebene-sichtbar")].map((b) => [b.value, b.checked]));
        const gewaehlt = auswahl.value;
        liste.replaceChildren(...[...neu.children].map((k) => document.importNode(k, true)));
        for (const b of liste.querySelectorAll("input.ebene-sichtbar")) if (an.has(b.value)) b.checked = an.get(b.value);
        auswahl.replaceChildren(...[...neuAuswahl.options].map((o) => new Option(o.text, o.value)));
        if ([...auswahl.options].some((o) => o.value === gewaehlt)) auswahl.value = gewaehlt;
        ansichtSperren();
        for (const id of [...ebenen.keys()]) if (!ebenenEintrag(id)) entfernen(id);
        zaehlen();
        // layers new in the list
        for (const b of liste.querySelectorAll("input.ebene-sichtbar")) if (!an.has(b.value)) laden(b.value);
    });

    // A layer deleted elsewhere leaves the list, the layer to draw on and the map.
    function ebeneWeg(id) {
        id = String(id);
        const li = ebenenEintrag(id);
        if (li) li.remove();
        for (const o of [...auswahl.options]) if (o.value === id) o.remove();
        entfernen(id);
        zaehlen();
    }

    liste.addEventListener("change", function (e) {
        if (e.target.classList.contains("ebene-sichtbar")) laden(e.target.value);
    });

    liste.addEventListener("click", async function (e) {
        const knopf = e.target.closest("button");
        if (!knopf) return;
        const li = knopf.closest("li");
        const name = li.querySelector(".ebene-name").textContent;
        if (knopf.classList.contains("ebene-loeschen")) {
            if (!(await vyxform.frage("Ebene „" + name + "“ löschen?", "Löschen"))) return;
            const antwort = await vyx.sende("/action/lagekarte/deletelagekartenlayer", { layerid: knopf.dataset.layer });
            if (gelungen(ebeneFormular, antwort)) ebeneWeg(knopf.dataset.layer);
        } else if (knopf.classList.contains("ebene-kopieren")) {
            const antwort = await vyx.sende("/action/lagekarte/copysynclayer",
                { layerid: knopf.dataset.layer, layername: name + " (Kopie)" });
            if (!gelungen(ebeneFormular, antwort)) return;
            const kopie = vyx.json(antwort.text);
            await listeErneuern();
            const neu = kopie ? String(kopie.LayerID) : "";
            if ([...auswahl.options].some((o) => o.value === neu)) auswahl.value = neu;
        }
    });

    document.getElementById("ebene-anlegen").addEventListener("click", async function () {
        const name = document.getElementById("ebene-name").value.trim();
        if (!name) return zeigen(ebeneFormular, "Bitte einen Namen für die Ebene eingeben.");
        const antwort = await vyx.sende("/action/lagekarte/createlagekartenlayer", { layername: name });
        if (!gelungen(ebeneFormular, antwort)) return;
        const id = antwort.text.trim();
        document.getElementById("ebene-name").value = "";
        await listeErneuern();
        if ([...auswahl.options].some((o) => o.value === id)) auswahl.value = id;
    });

    // Saved snapshots: listed newest first with their time; one is shown read-only in place of the current
    // layers until "Zurück zur aktuellen Lage".
    const standListe = document.getElementById("historie-liste");
    const standZeigenKnopf = document.getElementById("historie-zeigen");
    const standLeiste = document.getElementById("historie-leiste");
    let ansichtVorher = null;

    // the number of readings under way, on the list as data-offen
    let offen = 0;
    async function staendeLaden() {
        standListe.dataset.offen = String(++offen);
        try {
            await staendeLesen();
        } finally {
            standListe.dataset.offen = String(--offen);
        }
    }

    async function staendeLesen() {
        const antwort = await vyx.sende("/lagekarte/historien", null, "GET");
        const staende = antwort.ok ? vyx.json(antwort.text) : null;
        if (!Array.isArray(staende))
            return zeigen(historieFormular, antwort.ok ? "Die gesicherten Stände konnten nicht gelesen werden." : vyx.fehlerText(antwort));
        const optionen = staende.map((s) =>
            new Option((s.beschreibung || "Stand " + s.id) + " – " + s.zeit + (s.benutzer ? " (" + s.benutzer + ")" : ""), String(s.id)));
        if (!optionen.length) optionen.push(new Option("Noch kein Stand gesichert", ""));
        const zeile = (o) => o.value + "\t" + o.text;
        // an unchanged list stays as it is (also while it is open)
        if (optionen.map(zeile).join("\n") !== [...standListe.options].map(zeile).join("\n")) {
            const gewaehlt = standListe.value;
            standListe.replaceChildren(...optionen);
            if (optionen.some((o) => o.value === gewaehlt)) standListe.value = gewaehlt;
        }
        standZeigenKnopf.disabled = !staende.length;
    }

    // While a snapshot is shown, the layers and drawing tools rest.
    function ansichtSperren() {
        for (const formular of [ebeneFormular, werkzeugFormular])
            for (const feld of formular.querySelectorAll("input, select, button"))
                if (feld !== fertig && feld !== abbrechen) feld.disabled = zeigtStand;
        fertig.disabled = zeigtStand || !punkte.length;
        abbrechen.disabled = zeigtStand || !punkte.length;
    }

    async function standZeigen() {
        const id = standListe.value;
        if (!id) return;
        const antwort = await vyx.sende("/lagekarte/gethistorie?histid=" + encodeURIComponent(id), null, "GET");
        const daten = antwort.ok ? vyx.json(antwort.text) : null;
        if (!daten) {
            zeigen(historieFormular, antwort.ok ? "Der Stand konnte nicht gelesen werden." : vyx.fehlerText(antwort));
            // a snapshot that is gone leaves the list
            return staendeLesen();
        }
        zeigen(historieFormular, "");
        stand.clearLayers();
        (daten.features || []).forEach((f) => zeichnen(f, stand, null));
        if (!zeigtStand) ansichtVorher = { mitte: karte.getCenter(), zoom: karte.getZoom() };
        zeigtStand = true;
        verwerfen();
        lage.remove();
        stand.addTo(karte);
        ansichtSperren();
        document.body.classList.add("zeigt-stand");
        document.getElementById("historie-titel").textContent =
            "Gesicherter Stand „" + (daten.beschreibung || "") + "“ vom " + (daten.zeit || "") + (daten.benutzer ? ", gesichert von " + daten.benutzer : "") + " – nur lesen";
        standLeiste.hidden = false;
        flaeche.dataset.stand = id;
        flaeche.dataset.standElemente = String(stand.getLayers().length);
        const grenzen = stand.getBounds();
        if (grenzen.isValid()) karte.fitBounds(grenzen, { maxZoom: 16, padding: [80, 80] });
        karte.invalidateSize();
    }

    function zurueck() {
        if (!zeigtStand) return;
        zeigtStand = false;
        stand.remove();
        stand.clearLayers();
        lage.addTo(karte);
        ansichtSperren();
        document.body.classList.remove("zeigt-stand");
        standLeiste.hidden = true;
        delete flaeche.dataset.stand;
        delete flaeche.dataset.standElemente;
        if (ansichtVorher) karte.setView(ansichtVorher.mitte, ansichtVorher.zoom);
        karte.invalidateSize();
    }

    document.getElementById("historie-sichern").addEventListener("click", async function () {
        const name = document.getElementById("historie-name").value.trim();
        const antwort = await vyx.sende("/action/lagekarte/savehistorie", { name: name });
        if (!gelungen(historieFormular, antwort)) return;
        document.getElementById("historie-name").value = "";
        zeigen(historieFormular, "Stand gesichert.", "erfolg");
        await staendeLaden();
    });
    standZeigenKnopf.addEventListener("click", standZeigen);
    document.getElementById("historie-zurueck").addEventListener("click", zurueck);
    // snapshots of other browsers send no message: the list is read again when the pointer or the focus
    // comes to it
    historieFormular.addEventListener("pointerenter", staendeLaden);
    historieFormular.addEventListener("focusin", function (e) {
        if (!e.relatedTarget || !historieFormular.contains(e.relatedTarget)) staendeLaden();
    });

    alleLaden();
    staendeLaden();

    if (window.vyxLive) {
        window.vyxLive.empfange(function (nachricht) {
            // the layer's state, as the push looked it up
            if (nachricht.type === "kartenebene") {
                if (nachricht.deleted && ebenenEintrag(nachricht.layerid)) ebeneWeg(nachricht.layerid);
                return;
            }
            const daten = Array.isArray(nachricht.data) ? nachricht.data : [];
            if (nachricht.type !== "MAP" || daten[0] !== "LAYER") return;
            const id = String(daten[1]);
            // a layer not in the list is new: the list is read again
            if (!ebenenEintrag(id)) listeErneuern();
            else laden(id);
        });
        // after a broken connection: the list and every shown layer anew
        window.vyxLive.nachNeuverbindung(function () {
            listeErneuern().then(alleLaden, alleLaden);
        });
        window.vyxLive.start(["vyx-telegramme"], "");
    }
})();
