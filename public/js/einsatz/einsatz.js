// vyx:web – Einsatzseite: sendet die Formulare ohne Seitenwechsel, zeigt Fehler neben dem Formular und
// holt danach (und bei Änderungen anderer) die Listen und Werte der Seite neu. Die Einsatzdaten senden
// nur geänderte Felder und den LASTCHANGE, aus dem die Seite gebaut wurde.
"use strict";

window.vyxEinsatz = (function () {
    const seite = document.getElementById("einsatz-seite");
    if (!seite) return null;
    const seitenMeldung = document.getElementById("seiten-meldung");
    // Parts of the page that are taken over from the server as they stand.
    const LISTEN = ["einsatzstatus", "em-liste", "em-frei", "etb", "massnahmen", "rueckmeldungen", "aufgaben", "fotos", "position-anzeige", "freigaben"];

    // A form of a list that a refresh replaced while it waited shows its text at the top of the page.
    function meldungVon(formular) {
        if (!formular.isConnected) return seitenMeldung;
        return formular.querySelector(".meldung") || seitenMeldung;
    }

    function fehler(formular, text) {
        const element = meldungVon(formular);
        vyx.meldung(element, text, "fehler");
        element.scrollIntoView({ block: "nearest" });
        element.focus();
    }

    function werteSetzen(wurzel) {
        for (const auswahl of wurzel.querySelectorAll("select[data-wert]")) {
            const wert = auswahl.getAttribute("data-wert");
            if (wert && auswahl !== document.activeElement) auswahl.value = wert;
        }
    }

    // "2025-03-01T14:05" or "2025-03-01T14:05:07" as "2025-03-01 14:05:00" / "2025-03-01 14:05:07".
    function zeitstempel(wert) {
        if (!wert) return "";
        let [datum, zeit] = wert.split("T");
        zeit = zeit || "00:00";
        if (zeit.length === 5) zeit += ":00";
        return datum + " " + zeit.substring(0, 8);
    }

    function datenVon(formular) {
        const daten = formular.hasAttribute("data-geaendert") ? vyx.geaendert(formular) : {};
        if (!formular.hasAttribute("data-geaendert")) {
            for (const feld of formular.elements) {
                if (!feld.name || feld.disabled) continue;
                if (feld.type === "checkbox" || feld.type === "radio") {
                    if (feld.checked) daten[feld.name] = feld.value;
                    continue;
                }
                if (feld.type === "submit" || feld.type === "button" || feld.type === "file") continue;
                daten[feld.name] = feld.value;
            }
        }
        for (const feld of formular.querySelectorAll("[data-zeitstempel]")) {
            const wert = zeitstempel(feld.value);
            if (wert) daten[feld.getAttribute("data-zeitstempel")] = wert;
        }
        return daten;
    }

    // The stored value of a field as the server sent it; a choice of the incident's data carries it in
    // data-stand and keeps it as its defaultValue, so that it is compared like a text field.
    function standVon(feld) {
        return feld.tagName === "SELECT" ? feld.getAttribute("data-stand") || "" : feld.defaultValue;
    }
    for (const auswahl of document.querySelectorAll("#einsatz-bearbeiten select[data-feld]")) {
        auswahl.value = standVon(auswahl);
        auswahl.defaultValue = auswahl.value;
    }

    // The incident's fields take the server's values. A field the user is editing keeps the input unless
    // `erzwingen`; when someone else changed such a field meanwhile, the page keeps its old LASTCHANGE,
    // so that a save of it is refused instead of overwriting the other change.
    function datenAbgleichen(neu, erzwingen) {
        const formular = document.getElementById("einsatz-bearbeiten");
        const neuesFormular = neu.getElementById("einsatz-bearbeiten");
        if (!formular || !neuesFormular) return;
        let konflikt = false;
        for (const feld of formular.querySelectorAll("[data-feld]")) {
            const neuesFeld = neuesFormular.querySelector('[name="' + feld.name + '"]');
            if (!neuesFeld) continue;
            const wert = standVon(neuesFeld);
            const bearbeitet = feld.value !== feld.defaultValue;
            if (!bearbeitet) {
                feld.defaultValue = wert;
                feld.value = wert;
            } else if (wert !== feld.defaultValue) {
                konflikt = true;
                if (erzwingen) {
                    feld.defaultValue = wert;
                    feld.value = wert;
                }
            } else {
                const eingabe = feld.value;
                feld.defaultValue = wert;
                feld.value = eingabe;
            }
        }
        if (erzwingen || !konflikt) formular.querySelector('[name="lastchange"]').value = neuesFormular.querySelector('[name="lastchange"]').value;
    }

    function eingabeIn(element) {
        const aktiv = document.activeElement;
        return aktiv && element.contains(aktiv) && /^(INPUT|TEXTAREA|SELECT)$/.test(aktiv.tagName) && aktiv.type !== "submit";
    }

    function positionAbgleichen(neu) {
        for (const id of ["koordx", "koordy"]) {
            const feld = document.getElementById(id);
            const neuesFeld = neu.getElementById(id);
            if (feld && neuesFeld && feld.value === feld.defaultValue) {
                feld.defaultValue = neuesFeld.defaultValue;
                feld.value = neuesFeld.defaultValue;
            }
        }
        const status = document.getElementById("status-wahl");
        const neuerStatus = neu.getElementById("status-wahl");
        if (status && neuerStatus) status.setAttribute("data-wert", neuerStatus.getAttribute("data-wert") || "");
        karteZeigen();
    }

    // Opened details of a unit or a task stay open when their list is taken over.
    function detailsSchluessel(details) {
        return details.hasAttribute("data-rufname") ? "em:" + details.getAttribute("data-rufname") : "aufgabe:" + details.getAttribute("data-aufgabe");
    }

    // Set while an own form leads away from the page (closing goes to the list of closed incidents).
    let verlassen = false;

    // Fetches the page again and takes over lists and values; `erzwingen` after an own save.
    const aktualisieren = vyx.seitenLeser(function (neu, erzwingen) {
        // Closed meanwhile: the page of a closed incident has no forms that change it.
        if (document.getElementById("einsatz-schliessen") && !neu.getElementById("einsatz-schliessen")) {
            if (!verlassen) window.location.reload();
            return;
        }
        for (const id of LISTEN) {
            const alt = document.getElementById(id);
            const neuesElement = neu.getElementById(id);
            if (!alt || !neuesElement) continue;
            if (!erzwingen && eingabeIn(alt)) continue;
            const offen = Array.from(alt.querySelectorAll("details[open][data-rufname], details[open][data-aufgabe]")).map(detailsSchluessel);
            alt.innerHTML = neuesElement.innerHTML;
            for (const attribut of ["data-kx", "data-ky"]) if (neuesElement.hasAttribute(attribut)) alt.setAttribute(attribut, neuesElement.getAttribute(attribut));
            for (const details of alt.querySelectorAll("details[data-rufname], details[data-aufgabe]"))
                if (offen.indexOf(detailsSchluessel(details)) >= 0) details.open = true;
            werteSetzen(alt);
        }
        datenAbgleichen(neu, erzwingen);
        positionAbgleichen(neu);
        werteSetzen(document);
        filtern();
        leerZeigen();
    });

    async function einsatzSpeichern(formular) {
        const meldung = meldungVon(formular);
        vyx.meldung(meldung, "", "fehler");
        const daten = {
            einsatznummer: formular.querySelector('[name="einsatznummer"]').value,
            lastchange: formular.querySelector('[name="lastchange"]').value,
            target: "einsatznummer",
        };
        let geaendert = 0;
        for (const feld of formular.querySelectorAll("[data-feld]")) {
            if (feld.value === feld.defaultValue) continue;
            daten[feld.name] = feld.value;
            geaendert++;
        }
        if (!geaendert) {
            vyx.meldung(meldung, "Keine Änderungen zu speichern.", "erfolg");
            return;
        }
        vyx.beschaeftigt(formular, true);
        const antwort = await vyx.sende(formular.action, daten);
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            fehler(formular, vyx.fehlerText(antwort));
            // the newer values of the other change are shown; own inputs of fields nobody else changed stay
            if (antwort.status === 409) await aktualisierenMitKonflikt();
            return;
        }
        for (const feld of formular.querySelectorAll("[data-feld]")) feld.defaultValue = feld.value;
        await aktualisieren(true);
        vyx.meldung(meldung, "Gespeichert.", "erfolg");
    }

    async function aktualisierenMitKonflikt() {
        const antwort = await vyx.sende(location.href, null, "GET");
        if (!antwort.ok) return;
        datenAbgleichen(new DOMParser().parseFromString(antwort.text, "text/html"), true);
        aktualisieren(false);
    }

    document.addEventListener("submit", async function (ereignis) {
        const formular = ereignis.target;
        if (!(formular instanceof HTMLFormElement) || !seite.contains(formular)) return;
        if (formular.id === "einsatz-bearbeiten") {
            ereignis.preventDefault();
            await einsatzSpeichern(formular);
            return;
        }
        if (!formular.hasAttribute("data-einsatzform")) return;
        ereignis.preventDefault();
        const frage = formular.getAttribute("data-bestaetigen");
        if (frage && !(await vyx.frage(frage, formular.getAttribute("data-bestaetigen-knopf")))) return;
        const meldung = meldungVon(formular);
        vyx.meldung(meldung, "", "fehler");
        vyx.beschaeftigt(formular, true);
        const weiter = formular.getAttribute("data-weiter");
        if (weiter) verlassen = true;
        const antwort = formular.hasAttribute("data-upload")
            ? await vyx.sende(formular.action, new FormData(formular))
            : await vyx.sende(formular.action, datenVon(formular), "POST", false);
        vyx.beschaeftigt(formular, false);
        if (!antwort.ok) {
            verlassen = false;
            fehler(formular, vyx.fehlerText(antwort));
            return;
        }
        if (weiter) {
            window.location.href = weiter;
            return;
        }
        if (!formular.closest("#em-liste") && !formular.closest("#em-frei") && !formular.closest("#aufgaben") && formular.id !== "status-setzen" && formular.id !== "position-setzen")
            formular.reset();
        for (const feld of formular.elements) if ("defaultValue" in feld && feld.type !== "hidden" && feld.type !== "file") feld.defaultValue = feld.value;
        await aktualisieren(true);
    });

    // Search of the free units by call sign and type.
    const suche = document.getElementById("em-suche");
    function filtern() {
        if (!suche) return;
        const text = suche.value.trim().toLowerCase();
        for (const zeile of document.querySelectorAll("#em-frei .em-frei-zeile"))
            zeile.hidden = !!text && (zeile.getAttribute("data-suche") || "").toLowerCase().indexOf(text) < 0;
    }
    if (suche) suche.addEventListener("input", filtern);

    // The small map: shows the position, a click sets it into the form.
    let karte = null;
    let punkt = null;
    function zahl(text) {
        const wert = parseFloat(String(text || "").replace(",", "."));
        return isFinite(wert) ? wert : NaN;
    }
    function karteZeigen() {
        if (!karte) return;
        const x = zahl(document.getElementById("koordx").value);
        const y = zahl(document.getElementById("koordy").value);
        if (!isFinite(x) || !isFinite(y) || (x === 0 && y === 0)) return;
        if (!punkt) punkt = L.circleMarker([y, x], { radius: 8 }).addTo(karte);
        else punkt.setLatLng([y, x]);
    }
    const kartenElement = document.getElementById("einsatz-karte");
    if (window.L && kartenElement) {
        const x = zahl(document.getElementById("koordx").value);
        const y = zahl(document.getElementById("koordy").value);
        const bekannt = isFinite(x) && isFinite(y) && !(x === 0 && y === 0);
        karte = L.map(kartenElement).setView(bekannt ? [y, x] : [50.1, 8.7], bekannt ? 15 : 10);
        L.tileLayer("/tiles/map/1/{z}/{x}/{y}.png", { maxZoom: 19 }).addTo(karte);
        karte.on("click", function (e) {
            document.getElementById("koordy").value = e.latlng.lat.toFixed(6);
            document.getElementById("koordx").value = e.latlng.lng.toFixed(6);
            karteZeigen();
        });
        karteZeigen();
    } else if (kartenElement) {
        kartenElement.hidden = true;
    }

    // A list without entries says so.
    function leerZeigen() {
        const liste = document.getElementById("freigaben");
        const leer = document.getElementById("freigaben-leer");
        if (liste && leer) leer.hidden = liste.querySelector("li") !== null;
    }

    werteSetzen(document);
    leerZeigen();
    return { aktualisieren: aktualisieren, nummer: seite.getAttribute("data-einsatznummer") };
})();
