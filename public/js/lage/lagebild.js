// Situation-picture entry form: the chosen type fills category, sub-category and type.
"use strict";
(function () {
    const wahl = document.querySelector("[data-lagebild-typ]");
    if (!wahl) return;
    const formular = wahl.form;
    function setzen() {
        const o = wahl.selectedOptions[0];
        for (const [feld, attr] of [["KATEGORIE", "kategorie"], ["SUBKATEGORIE", "subkategorie"], ["TYP", "typ"]])
            formular.elements[feld].value = o ? o.dataset[attr] : "";
    }
    wahl.addEventListener("change", setzen);
    setzen();
})();
