// vyx:web – Zeitfelder mit data-jetzt bekommen einen Knopf "jetzt", der die aktuelle Zeit einträgt
// (TT.MM.JJJJ hh:mm).
"use strict";

(function () {
    function zwei(n) {
        return String(n).padStart(2, "0");
    }
    function jetzt() {
        const d = new Date();
        return zwei(d.getDate()) + "." + zwei(d.getMonth() + 1) + "." + d.getFullYear() + " " + zwei(d.getHours()) + ":" + zwei(d.getMinutes());
    }
    for (const feld of document.querySelectorAll("input[data-jetzt]")) {
        const knopf = document.createElement("button");
        knopf.type = "button";
        knopf.className = "knopf knopf-hell knopf-jetzt";
        knopf.textContent = "jetzt";
        knopf.setAttribute("aria-label", "Aktuelle Zeit eintragen");
        if (feld.id) knopf.id = feld.id + "-jetzt";
        knopf.addEventListener("click", function () {
            feld.value = jetzt();
            feld.dispatchEvent(new Event("input", { bubbles: true }));
            feld.focus();
        });
        const zeile = document.createElement("span");
        zeile.className = "feld-mit-knopf";
        feld.replaceWith(zeile);
        zeile.append(feld, knopf);
    }
})();
