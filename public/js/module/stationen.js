// vyx:web – Patient einer Station bearbeiten: nach dem Verschieben geht es zurück zur Liste.
"use strict";

(function () {
    const daten = document.getElementById("patient-daten");
    const ziel = daten && daten.elements["UHS_NAME"];
    if (ziel) {
        ziel.addEventListener("change", function () {
            daten.setAttribute("data-weiter", ziel.value ? "/" : "");
        });
    }
})();
