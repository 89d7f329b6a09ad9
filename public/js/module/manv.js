// vyx:web – MANV-Seite: Schnellerfassung sendet nur ausgefüllte Zahlen, Patienten werden im Formular
// bearbeitet (nur geänderte Felder gehen zum Server), die Klinikzuweisung steht beim Patienten.
"use strict";

(function () {
    const schnell = document.getElementById("manv-schnell");
    const patient = document.getElementById("manv-patient");

    // --- quick capture -------------------------------------------------------------------------------

    // The counts reported so far for the chosen sector, as placeholders of the fields.
    function zeigeAktuelle() {
        const abschnitt = schnell.elements["abschnitt"] ? schnell.elements["abschnitt"].value : "";
        const zeile = [...document.querySelectorAll("#manv-zahlen tbody tr[data-abschnitt]")].find(function (z) {
            return z.getAttribute("data-abschnitt") === abschnitt;
        });
        for (const feld of schnell.querySelectorAll("input[type=number]")) {
            let wert = "0";
            if (zeile) {
                const zelle = [...zeile.querySelectorAll("[data-feld]")].find(function (z) {
                    return z.getAttribute("data-feld") === feld.name;
                });
                if (zelle) wert = zelle.textContent.trim() || "0";
            }
            feld.placeholder = "bisher " + wert;
        }
    }

    if (schnell) {
        if (schnell.elements["abschnitt"]) schnell.elements["abschnitt"].addEventListener("change", zeigeAktuelle);
        zeigeAktuelle();
        schnell.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            const daten = vyx.daten(schnell);
            let zahlen = 0;
            for (const name of Object.keys(daten)) {
                if (!/^(schaden_|ressource_)/.test(name)) continue;
                if (daten[name].trim() === "") delete daten[name];
                else zahlen++;
            }
            if (!zahlen) {
                vyxform.zeige(schnell, "Bitte mindestens eine Anzahl eintragen (0 löscht eine gemeldete Zahl).", "fehler");
                return;
            }
            const antwort = await vyxform.sende(schnell, daten);
            if (antwort.ok) window.location.reload();
        });
    }

    // --- patients ------------------------------------------------------------------------------------

    // Form field name → data attribute of the patient's row.
    const felder = {
        PATNUMMER: "patnummer", SICHTUNGSKATEGORIE: "kategorie", ABSCHNITT_ID: "abschnitt", NAME: "name",
        VORNAME: "vorname", gebdatum: "gebdatum", GESCHLECHT: "geschlecht", PAT_ALTER: "alter", RMI: "rmi",
        BEH_PRIO: "behprio", VERLETZUNG: "verletzung", EM: "em", EM2: "em2", TRANSPORTART: "transportart",
        ZIELORT: "zielort", KOMMENTAR: "kommentar",
    };
    // Always sent with an edit: the patient, the version of the row the form was built from, and what the
    // server writes in every save (the birth date and the tags).
    const immer = ["einsatznummer", "patid", "lastchange", "gebdatum"];
    let geladen = null; // the stored values of the patient being edited

    function setze(feld, wert) {
        if (feld.tagName === "SELECT" && wert !== "" && ![...feld.options].some(function (o) { return o.value === wert; })) {
            const option = document.createElement("option");
            option.value = wert;
            option.textContent = wert;
            feld.append(option);
        }
        feld.value = wert;
    }

    function bearbeite(zeile) {
        patient.reset();
        geladen = {};
        patient.elements["patid"].value = zeile.getAttribute("data-patient");
        for (const [name, attribut] of Object.entries(felder)) {
            const feld = patient.elements[name];
            if (!feld) continue;
            const wert = zeile.getAttribute("data-" + attribut) || "";
            setze(feld, wert);
            geladen[name] = wert;
        }
        const tags = (zeile.getAttribute("data-tags") || "").split(", ");
        for (const box of patient.querySelectorAll("input[type=checkbox][name^='TAG_']")) box.checked = tags.includes(box.value);
        const stand = patient.elements["lastchange"];
        stand.value = zeile.getAttribute("data-lastchange") || "";
        stand.disabled = false;
        document.getElementById("manv-patient-nr").textContent =
            zeile.getAttribute("data-patnummer") || zeile.getAttribute("data-patient");
        document.getElementById("manv-patient-bearbeitet").hidden = false;
        document.getElementById("neu-titel").textContent = "Patient bearbeiten";
        vyxform.loesche(patient);
        patient.scrollIntoView({ block: "start" });
        patient.elements["SICHTUNGSKATEGORIE"].focus({ preventScroll: true });
    }

    function neu() {
        patient.reset();
        patient.elements["patid"].value = "";
        patient.elements["lastchange"].value = "";
        patient.elements["lastchange"].disabled = true;
        geladen = null;
        document.getElementById("manv-patient-bearbeitet").hidden = true;
        document.getElementById("neu-titel").textContent = "Patient erfassen";
        vyxform.loesche(patient);
    }

    if (patient) {
        document.getElementById("manv-patient-neu").addEventListener("click", neu);
        patient.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            const alle = new FormData(patient);
            const daten = new URLSearchParams();
            for (const [name, wert] of alle.entries()) {
                const text = String(wert);
                if (geladen && !name.startsWith("TAG_") && !immer.includes(name) && name in geladen && geladen[name] === text) continue;
                daten.append(name, text);
            }
            const antwort = await vyxform.sende(patient, daten);
            if (antwort.ok) window.location.reload();
        });
    }

    // --- hospital assignment -------------------------------------------------------------------------

    function zeigeZuweisung(zelle, url) {
        zelle.textContent = "";
        if (!url) return;
        if (/^https?:\/\//i.test(url)) {
            const link = document.createElement("a");
            link.href = url;
            link.target = "_blank";
            link.rel = "noopener";
            link.textContent = "Zuweisung öffnen";
            zelle.append(link);
        } else {
            zelle.textContent = url;
        }
    }

    // The rows of the patient list, also after the list was fetched again for a change of others.
    function bindeZeilen() {
        if (patient)
            for (const knopf of document.querySelectorAll("#manvpatienten .patient-bearbeiten"))
                knopf.addEventListener("click", function () { bearbeite(knopf.closest("tr")); });

        for (const zeile of document.querySelectorAll("#manvpatienten tbody tr[data-patient]"))
            zeigeZuweisung(zeile.querySelector(".ivena-zuweisung"), zeile.getAttribute("data-ivena") || "");

        for (const formular of document.querySelectorAll("#manvpatienten .ivena-form")) {
            formular.addEventListener("submit", async function (ereignis) {
                ereignis.preventDefault();
                const zelle = formular.closest("tr").querySelector(".ivena-zuweisung");
                zelle.textContent = "Zuweisung wird angefragt …";
                const antwort = await vyxform.sende(formular);
                if (antwort.ok) zeigeZuweisung(zelle, antwort.text.trim());
                else zelle.textContent = "";
            });
        }
    }
    bindeZeilen();
    const liste = document.getElementById("manvpatienten");
    if (liste) liste.addEventListener("vyx:neu", bindeZeilen);
})();
