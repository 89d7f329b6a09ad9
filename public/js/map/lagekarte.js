// vyx:web – Lagekarte: zeigt die eingeschalteten Ebenen (eigene und die anderer Systeme, diese nur
// lesend) über der gewählten Hintergrundkarte, legt Ebenen an, löscht sie, kopiert Ebenen anderer Systeme
// in eine eigene, zeichnet auf der gewählten eigenen Ebene mit den Werkzeugen (Text, Linie mit oder ohne
// Pfeil, Fläche, Rechteck, Kreis), löscht Elemente und lädt eine Ebene neu, sobald eine
// "MAP|…|LAYER|<id>"-Nachricht für sie eintrifft; eine neue Ebene erscheint in der Liste.
// Beschreibungen werden immer als Text gezeigt.
"use strict";

(function () {
    const auswahl = document.getElementById("ebene-id");
    const meldung = document.getElementById("karte-meldung");
    const liste = document.getElementById("ebenen-liste");
    const flaeche = document.getElementById("lagekarte");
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

    const ebenen = new Map(); // layer id -> Leaflet group of its elements

    function zeigen(text) {
        meldung.textContent = text;
        meldung.hidden = !text;
        if (text) {
            meldung.scrollIntoView({ block: "nearest" });
            meldung.focus({ preventScroll: true });
        }
    }

    function beschriftung(text) {
        const span = document.createElement("span");
        span.textContent = text || "";
        return span;
    }

    function eigeneEbene(id) {
        return !!liste.querySelector('li.ebene-eigen[data-layer="' + CSS.escape(String(id)) + '"]');
    }

    function zaehlen() {
        let n = 0;
        for (const g of ebenen.values()) n += g.getLayers().filter((l) => !l.istSpitze).length;
        flaeche.dataset.elemente = String(n);
    }

    // The head of an arrow at the line's end, turned along its last segment (the angle on screen does
    // not change with the zoom).
    function pfeilspitze(latlngs, farbe) {
        if (latlngs.length < 2) return null;
        const a = karte.project(latlngs[latlngs.length - 2], 0);
        const b = karte.project(latlngs[latlngs.length - 1], 0);
        const winkel = (Math.atan2(b.y - a.y, b.x - a.x) * 180) / Math.PI;
        const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        svg.setAttribute("width", "18");
        svg.setAttribute("height", "18");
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
            icon: L.divIcon({ className: "karte-pfeil", html: halter, iconSize: [18, 18], iconAnchor: [9, 9] }),
            interactive: false,
            keyboard: false,
        });
    }

    function zeichnen(feature, gruppe, layerId) {
        if (!feature) return;
        if (feature.type === "FeatureCollection") return (feature.features || []).forEach((f) => zeichnen(f, gruppe, layerId));
        const p = feature.properties || {};
        const g = feature.geometry || {};
        const stil = { color: p.stroke || "red", weight: p.strokewidth || 2, fillColor: p.fill || "white" };
        let objekt = null;
        let spitze = null;
        if (g.type === "Point" && Array.isArray(g.coordinates) && g.coordinates.length === 2) {
            const pos = [g.coordinates[1], g.coordinates[0]];
            if (typeof p.radius === "number") objekt = L.circle(pos, Object.assign({ radius: p.radius }, stil));
            else if (p.iconPath)
                objekt = L.marker(pos, { icon: L.icon({ iconUrl: p.iconPath, iconSize: [40, 40] }) });
            else objekt = L.marker(pos, { icon: L.divIcon({ className: "karte-text", html: beschriftung(p.description) }) });
        } else if (g.type === "LineString" && Array.isArray(g.coordinates)) {
            const punkte = g.coordinates.map((c) => L.latLng(c[1], c[0]));
            objekt = L.polyline(punkte, stil);
            if (p.isArrow === true || p.isArrow === "true") spitze = pfeilspitze(punkte, stil.color);
        } else if (g.type === "Polygon" && Array.isArray(g.coordinates) && Array.isArray(g.coordinates[0])) {
            objekt = L.polygon(g.coordinates[0].map((c) => [c[1], c[0]]), stil);
        }
        if (!objekt) return;
        objekt.elementId = p.id;
        objekt.layerId = layerId;
        objekt.on("click", function (e) {
            if (werkzeug() !== "loeschen") return;
            L.DomEvent.stopPropagation(e);
            if (!eigeneEbene(objekt.layerId)) return zeigen("Ebenen anderer Systeme können nur gelesen werden.");
            loeschen(objekt.layerId, objekt.elementId);
        });
        if (p.description) objekt.bindTooltip(beschriftung(p.description));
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

    async function laden(id) {
        id = String(id);
        let gruppe = ebenen.get(id);
        if (!sichtbar(id)) {
            if (gruppe) {
                gruppe.remove();
                ebenen.delete(id);
            }
            zaehlen();
            return;
        }
        const antwort = await fetch("/lagekarte/getlagekarte?layerid=" + encodeURIComponent(id), {
            credentials: "same-origin",
            headers: { "X-Requested-With": "XMLHttpRequest" },
        });
        if (!antwort.ok) return zeigen("Die Ebene konnte nicht geladen werden (HTTP " + antwort.status + ").");
        const text = await antwort.text();
        if (!sichtbar(id)) return;
        if (!gruppe) {
            gruppe = L.layerGroup().addTo(karte);
            ebenen.set(id, gruppe);
        }
        gruppe.clearLayers();
        if (text) (JSON.parse(text).features || []).forEach((f) => zeichnen(f, gruppe, id));
        zaehlen();
    }

    function alleLaden() {
        for (const box of liste.querySelectorAll("input.ebene-sichtbar")) laden(box.value);
    }

    async function aktion(name, body, query, typ) {
        const antwort = await fetch("/action/" + name + (query ? "?" + query : ""), {
            method: "POST",
            credentials: "same-origin",
            headers: { "Content-Type": typ || "application/x-www-form-urlencoded", "X-Requested-With": "XMLHttpRequest" },
            body: body,
        });
        const text = await antwort.text();
        if (!antwort.ok) throw new Error(vyx.fehlerText({ ok: false, status: antwort.status, text: text }) || text);
        return text;
    }

    // Zeichnen: Text und Kreis mit einem Klick, das Rechteck mit zwei Ecken, Linie und Fläche aus Punkten,
    // die "Fertig" speichert.
    const fertig = document.getElementById("zeichnen-fertig");
    const abbrechen = document.getElementById("zeichnen-abbrechen");
    const entwurf = L.layerGroup().addTo(karte);
    let punkte = [];

    function werkzeug() {
        const gewaehlt = document.querySelector('input[name="werkzeug"]:checked');
        return gewaehlt ? gewaehlt.value : "text";
    }

    function wert(id) {
        return document.getElementById(id).value.trim();
    }

    function entwurfZeigen() {
        entwurf.clearLayers();
        const stil = { color: wert("element-farbe") || "#ff0000", dashArray: "4 4", weight: 2 };
        punkte.forEach((p) => L.circleMarker(p, { radius: 4, color: stil.color }).addTo(entwurf));
        if (punkte.length > 1) L.polyline(punkte, stil).addTo(entwurf);
        fertig.disabled = !punkte.length;
        abbrechen.disabled = !punkte.length;
    }

    function verwerfen() {
        punkte = [];
        entwurfZeigen();
    }

    async function speichern(geometrie, eigenschaften) {
        const id = auswahl.value;
        if (!id) return zeigen("Bitte zuerst eine Ebene anlegen.");
        const properties = Object.assign({ stroke: wert("element-farbe") || "#ff0000" }, eigenschaften);
        const text = wert("element-text");
        if (text) properties.description = text;
        const feature = { type: "Feature", properties: properties, geometry: geometrie };
        try {
            await aktion("lagekarte/savelagekartenelement", JSON.stringify(feature), "layerID=" + encodeURIComponent(id), "application/json");
            zeigen("");
            const box = liste.querySelector('input.ebene-sichtbar[value="' + CSS.escape(id) + '"]');
            if (box && !box.checked) {
                box.checked = true;
                laden(id);
            }
        } catch (f) {
            zeigen(f.message || "Das Element konnte nicht gespeichert werden.");
        }
    }

    function lonLat(p) {
        return [p.lng, p.lat];
    }

    async function loeschen(layerId, elementId) {
        if (!layerId || elementId === undefined) return;
        try {
            await aktion("lagekarte/deletemapelement", "layerID=" + encodeURIComponent(layerId) + "&elementID=" + encodeURIComponent(elementId));
            zeigen("");
        } catch (f) {
            zeigen(f.message || "Das Element konnte nicht gelöscht werden.");
        }
    }

    karte.on("click", function (e) {
        if (!auswahl.value) return zeigen("Bitte zuerst eine Ebene anlegen.");
        const art = werkzeug();
        if (art === "loeschen") return;
        if (art === "text") {
            if (!wert("element-text")) return zeigen("Bitte einen Text eingeben.");
            return speichern({ type: "Point", coordinates: lonLat(e.latlng) }, {});
        }
        if (art === "kreis") {
            const radius = Number(wert("element-radius"));
            if (!(radius > 0)) return zeigen("Bitte einen Radius in Metern eingeben.");
            return speichern({ type: "Point", coordinates: lonLat(e.latlng) }, { radius: radius });
        }
        punkte.push(e.latlng);
        if (art === "rechteck" && punkte.length === 2) {
            const [a, b] = punkte.map(lonLat);
            verwerfen();
            return speichern(
                { type: "Polygon", coordinates: [[a, [b[0], a[1]], b, [a[0], b[1]], a]] },
                { subType: "Rectangle" }
            );
        }
        entwurfZeigen();
    });

    fertig.addEventListener("click", function () {
        const art = werkzeug();
        const koordinaten = punkte.map(lonLat);
        if (art === "linie") {
            if (koordinaten.length < 2) return zeigen("Eine Linie braucht mindestens zwei Punkte.");
            verwerfen();
            return speichern({ type: "LineString", coordinates: koordinaten }, { isArrow: document.getElementById("element-pfeil").checked });
        }
        if (art === "flaeche") {
            if (koordinaten.length < 3) return zeigen("Eine Fläche braucht mindestens drei Punkte.");
            verwerfen();
            return speichern({ type: "Polygon", coordinates: [koordinaten.concat([koordinaten[0]])] }, {});
        }
        verwerfen();
    });
    abbrechen.addEventListener("click", verwerfen);
    document.querySelectorAll('input[name="werkzeug"]').forEach((r) => r.addEventListener("change", verwerfen));

    // The layer list: the page as the server renders it now (a layer of another browser appears), the
    // switches of the layers kept.
    async function listeErneuern() {
        const antwort = await fetch(location.pathname + location.search, { credentials: "same-origin" });
        if (!antwort.ok) return;
        const seite = new DOMParser().parseFromString(await antwort.text(), "text/html");
        const neu = seite.getElementById("ebenen-liste");
        const neuAuswahl = seite.getElementById("ebene-id");
        if (!neu || !neuAuswahl) return;
        const an = new Map([...liste.querySelectorAll("input.ebene-sichtbar")].map((b) => [b.value, b.checked]));
        const gewaehlt = auswahl.value;
        liste.replaceChildren(...[...neu.children].map((k) => document.importNode(k, true)));
        for (const b of liste.querySelectorAll("input.ebene-sichtbar")) if (an.has(b.value)) b.checked = an.get(b.value);
        auswahl.replaceChildren(...[...neuAuswahl.options].map((o) => new Option(o.text, o.value)));
        if ([...auswahl.options].some((o) => o.value === gewaehlt)) auswahl.value = gewaehlt;
        for (const id of [...ebenen.keys()]) if (!liste.querySelector('input.ebene-sichtbar[value="' + CSS.escape(id) + '"]')) {
            ebenen.get(id).remove();
            ebenen.delete(id);
        }
        zaehlen();
        alleLaden();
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
            try {
                await aktion("lagekarte/deletelagekartenlayer", "layerid=" + encodeURIComponent(knopf.dataset.layer));
                zeigen("");
                await listeErneuern();
            } catch (f) {
                zeigen(f.message);
            }
        } else if (knopf.classList.contains("ebene-kopieren")) {
            try {
                const text = await aktion("lagekarte/copysynclayer",
                    "layerid=" + encodeURIComponent(knopf.dataset.layer) + "&layername=" + encodeURIComponent(name + " (Kopie)"));
                const neu = String(JSON.parse(text).LayerID);
                zeigen("");
                await listeErneuern();
                if ([...auswahl.options].some((o) => o.value === neu)) auswahl.value = neu;
            } catch (f) {
                zeigen(f.message);
            }
        }
    });

    document.getElementById("ebene-anlegen").addEventListener("click", async function () {
        const name = document.getElementById("ebene-name").value.trim();
        if (!name) return zeigen("Bitte einen Namen für die Ebene eingeben.");
        try {
            const id = (await aktion("lagekarte/createlagekartenlayer", "layername=" + encodeURIComponent(name))).trim();
            document.getElementById("ebene-name").value = "";
            zeigen("");
            await listeErneuern();
            if ([...auswahl.options].some((o) => o.value === id)) auswahl.value = id;
        } catch (f) {
            zeigen(f.message || "Die Ebene konnte nicht angelegt werden.");
        }
    });

    document.getElementById("historie-sichern").addEventListener("click", async function () {
        try {
            await aktion("lagekarte/savehistorie", "");
            zeigen("Stand gesichert.");
        } catch (f) {
            zeigen(f.message || "Der Stand konnte nicht gesichert werden.");
        }
    });

    alleLaden();

    if (window.vyxLive) {
        window.vyxLive.empfange(function (nachricht) {
            const daten = Array.isArray(nachricht.data) ? nachricht.data : [];
            if (nachricht.type !== "MAP" || daten[0] !== "LAYER") return;
            const id = String(daten[1]);
            const bekannt = !!liste.querySelector('input.ebene-sichtbar[value="' + CSS.escape(id) + '"]');
            // a layer not in the list is new: the list is read again
            if (!bekannt) listeErneuern();
            else laden(id);
        });
        window.vyxLive.start(["vyx-telegramme"], "");
    }
})();
