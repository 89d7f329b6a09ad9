// vyx:web – Drohnenmissionen: „Bearbeiten“ füllt das Formular aus der gespeicherten Mission; gesendet
// werden nur die geänderten Felder (und die Flugarten, die der Server sonst auf 0 setzt) mit dem
// LASTCHANGE, aus dem das Formular gefüllt wurde.
"use strict";

(function () {
    const formular = document.getElementById("mission");
    if (!formular) return;
    const felder = { BEZEICHNUNG: "bezeichnung", PILOT: "pilot", ASSISTANT: "assistant", AUFTRAG: "auftrag",
        NUTZLAST: "nutzlast", BEMERKUNG: "bemerkung" };
    const flaggen = { VLOS: "vlos", BVLOS: "bvlos", EVLOS: "evlos" };
    const rufname = formular.elements.rufname;
    const modus = document.getElementById("mission-modus");
    let geladen = null; // the stored values of the mission in the form

    function zeile(ruf) {
        for (const tr of document.querySelectorAll("#missionen tbody tr[data-mission]"))
            if (tr.dataset.rufname === ruf) return tr;
        return null;
    }

    function lade(tr) {
        geladen = { ...tr.dataset };
        rufname.value = geladen.rufname;
        for (const [name, schluessel] of Object.entries(felder)) formular.elements[name].value = geladen[schluessel] || "";
        for (const [name, schluessel] of Object.entries(flaggen)) formular.elements[name].checked = geladen[schluessel] === "1";
        modus.textContent = "Mission " + geladen.rufname + " bearbeiten: gespeichert werden nur geänderte Angaben.";
        vyxform.loesche(formular);
        formular.scrollIntoView({ block: "nearest" });
        formular.elements.BEZEICHNUNG.focus();
    }

    function neu() {
        geladen = null;
        formular.reset();
        modus.textContent = "Neue Mission: Rufname und Angaben eintragen. Eine offene Mission wird mit „Bearbeiten“ geladen.";
        vyxform.loesche(formular);
        rufname.focus();
    }

    for (const knopf of document.querySelectorAll("#missionen .mission-bearbeiten"))
        knopf.addEventListener("click", () => lade(knopf.closest("tr")));
    document.getElementById("mission-neu").addEventListener("click", neu);

    // A call sign typed that names an open mission loads that mission, so that its data stays.
    rufname.addEventListener("change", () => {
        const tr = zeile(rufname.value.trim());
        if (tr && (!geladen || geladen.rufname !== tr.dataset.rufname)) lade(tr);
        else if (!tr && geladen) {
            geladen = null;
            modus.textContent = "Neue Mission " + rufname.value.trim() + ".";
        }
    });

    formular.addEventListener("submit", async (ereignis) => {
        ereignis.preventDefault();
        const ruf = rufname.value.trim();
        if (geladen && geladen.rufname !== ruf) geladen = null;
        if (!geladen && zeile(ruf)) {
            // Typed over an open mission without loading it: compare against what is stored.
            const eingegeben = vyx.daten(formular);
            lade(zeile(ruf));
            for (const name of Object.keys(felder)) if (eingegeben[name]) formular.elements[name].value = eingegeben[name];
            for (const name of Object.keys(flaggen)) if (eingegeben[name]) formular.elements[name].checked = true;
        }
        const daten = { einsatznummer: formular.elements.einsatznummer.value, rufname: ruf };
        if (geladen) daten.lastchange = geladen.lastchange || "";
        for (const [name, schluessel] of Object.entries(felder)) {
            const wert = formular.elements[name].value;
            if (geladen ? wert !== (geladen[schluessel] || "") : wert !== "") daten[name] = wert;
        }
        for (const name of Object.keys(flaggen)) if (formular.elements[name].checked) daten[name] = "1";
        const antwort = await vyxform.sende(formular, daten);
        if (antwort.ok) window.location.reload();
    });
})();
