// vyx:web – Einsatzlisten: die gewählte Suche in den Auswahlfeldern zeigen, leere Liste melden.
"use strict";

(function () {
    for (const auswahl of document.querySelectorAll("#einsatz-suche select[data-wert]")) {
        const wert = auswahl.dataset.wert;
        if ([...auswahl.options].some((o) => o.value === wert)) auswahl.value = wert;
    }
    const suche = document.getElementById("suche-text");
    // an address without its search reads "{$suche}" where the page had no value
    if (suche && suche.value.startsWith("{$")) suche.value = "";
    const liste = document.querySelector("#einsatzliste tbody");
    const leer = document.getElementById("liste-leer");
    if (liste && leer) leer.hidden = liste.querySelector("tr") !== null;
})();
