// vyx:web – Lagekarte: zeichnet die Elemente der gewählten Ebene über den Kacheln, legt Ebenen an,
// zeichnet neue Elemente mit den Werkzeugen (Text, Linie mit oder ohne Pfeil, Fläche, Rechteck, Kreis),
// löscht Elemente und lädt die Ebene neu, sobald eine "MAP|…|LAYER|<id>"-Nachricht für sie eintrifft.
// Beschreibungen werden immer als Text gezeigt.
"use strict";

(function () {
    const auswahl = document.getElementById("ebene-id");
    const meldung = document.getElementById("karte-meldung");
    if (!window.L || !document.getElementById("lagekarte")) return;

    const karte = L.map("lagekarte").setView([50.1, 8.7], 12);
    const params = new URLSearchParams(location.search);
    const quelle = params.get("karte") || "1";
    L.tileLayer("/tiles/map/" + encodeURIComponent(quelle) + "/{z}/{x}/{y}.png", { maxZoom: 19 }).addTo(karte);
    const ebene = L.layerGroup().addTo(karte);

    function zeigen(text) {
        meldung.textContent = text;
        meldung.hidden = !text;
    }

    function beschriftung(text) {
        const span = document.createElement("span");
        span.textContent = text || "";
        return span;
    }

    function zeichnen(feature) {
        if (!feature) return;
        if (feature.type === "FeatureCollection") return (feature.features || []).forEach(zeichnen);
        const p = feature.properties || {};
        const g = feature.geometry || {};
        const stil = { color: p.stroke || "red", weight: p.strokewidth || 2, fillColor: p.fill || "white" };
        let objekt = null;
        if (g.type === "Point" && Array.isArray(g.coordinates) && g.coordinates.length === 2) {
            const pos = [g.coordinates[1], g.coordinates[0]];
            if (typeof p.radius === "number") objekt = L.circle(pos, Object.assign({ radius: p.radius }, stil));
            else if (p.iconPath)
                objekt = L.marker(pos, { icon: L.icon({ iconUrl: p.iconPath, iconSize: [40, 40] }) });
            else objekt = L.marker(pos, { icon: L.divIcon({ className: "karte-text", html: beschriftung(p.description) }) });
        } else if (g.type === "LineString" && Array.isArray(g.coordinates)) {
            objekt = L.polyline(g.coordinates.map((c) => [c[1], c[0]]), stil);
        } else if (g.type === "Polygon" && Array.isArray(g.coordinates) && Array.isArray(g.coordinates[0])) {
            objekt = L.polygon(g.coordinates[0].map((c) => [c[1], c[0]]), stil);
        }
        if (!objekt) return;
        objekt.elementId = p.id;
        objekt.on("click", function (e) {
            if (werkzeug() !== "loeschen") return;
            L.DomEvent.stopPropagation(e);
            loeschen(objekt.elementId);
        });
        if (p.description) objekt.bindTooltip(beschriftung(p.description));
        objekt.addTo(ebene);
    }

    async function laden() {
        ebene.clearLayers();
        const id = auswahl.value;
        if (!id) return;
        const antwort = await fetch("/lagekarte/getlagekarte?layerid=" + encodeURIComponent(id), {
            credentials: "same-origin",
            headers: { "X-Requested-With": "XMLHttpRequest" },
        });
        if (!antwort.ok) return zeigen("Die Ebene konnte nicht geladen werden (HTTP " + antwort.status + ").");
        const text = await antwort.text();
        if (!text) return;
        const daten = JSON.parse(text);
        (daten.features || []).forEach(zeichnen);
        document.getElementById("lagekarte").dataset.elemente = String(ebene.getLayers().length);
    }

    async function aktion(name, body, query, typ) {
        const antwort = await fetch("/action/" + name + (query ? "?" + query : ""), {
            method: "POST",
            credentials: "same-origin",
            headers: { "Content-Type": typ || "application/x-www-form-urlencoded", "X-Requested-With": "XMLHttpRequest" },
            body: body,
        });
        if (!antwort.ok) throw new Error("HTTP " + antwort.status);
        return antwort.text();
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
        } catch (f) {
            zeigen("Das Element konnte nicht gespeichert werden.");
        }
    }

    function lonLat(p) {
        return [p.lng, p.lat];
    }

    async function loeschen(elementId) {
        const id = auswahl.value;
        if (!id || elementId === undefined) return;
        try {
            await aktion("lagekarte/deletemapelement", "layerID=" + encodeURIComponent(id) + "&elementID=" + encodeURIComponent(elementId));
            zeigen("");
        } catch (f) {
            zeigen("Das Element konnte nicht gelöscht werden.");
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

    document.getElementById("ebene-anlegen").addEventListener("click", async function () {
        const name = document.getElementById("ebene-name").value.trim();
        if (!name) return zeigen("Bitte einen Namen für die Ebene eingeben.");
        try {
            const id = (await aktion("lagekarte/createlagekartenlayer", "layername=" + encodeURIComponent(name))).trim();
            const option = document.createElement("option");
            option.value = id;
            option.textContent = name;
            auswahl.appendChild(option);
            auswahl.value = id;
            laden();
        } catch (f) {
            zeigen("Die Ebene konnte nicht angelegt werden.");
        }
    });

    document.getElementById("historie-sichern").addEventListener("click", async function () {
        try {
            await aktion("lagekarte/savehistorie", "");
            zeigen("Stand gesichert.");
        } catch (f) {
            zeigen("Der Stand konnte nicht gesichert werden.");
        }
    });

    auswahl.addEventListener("change", laden);
    laden();

    if (window.vyxLive) {
        window.vyxLive.empfange(function (nachricht) {
            const daten = Array.isArray(nachricht.data) ? nachricht.data : [];
            if (nachricht.type === "MAP" && daten[0] === "LAYER" && String(daten[1]) === auswahl.value) laden();
        });
        window.vyxLive.start(["vyx-telegramme"], "");
    }
})();
