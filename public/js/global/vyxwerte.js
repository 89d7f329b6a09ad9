// vyx:web – gespeicherte Werte in Formularen: ein Auswahlfeld mit data-wert zeigt diesen Wert (ein
// unbekannter wird als eigene Option behalten), ein fieldset mit data-werte (durch ", " getrennt) kreuzt
// die Felder mit diesen Werten an.
"use strict";

(function () {
    for (const auswahl of document.querySelectorAll("select[data-wert]")) {
        const wert = auswahl.getAttribute("data-wert");
        if (wert !== "" && ![...auswahl.options].some(function (o) { return o.value === wert; })) {
            const option = document.createElement("option");
            option.value = wert;
            option.textContent = wert;
            auswahl.append(option);
        }
        auswahl.value = wert;
    }
    for (const gruppe of document.querySelectorAll("fieldset[data-werte]")) {
        const werte = gruppe.getAttribute("data-werte").split(", ");
        for (const box of gruppe.querySelectorAll("input[type=checkbox]")) box.checked = werte.includes(box.value);
    }
})();
