// vyx:web – Dashboard: die Cards als Fragment laden, verschieben, entfernen und hinzufügen.
"use strict";

(function () {
    const raster = document.getElementById("dashboard");
    const meldung = document.getElementById("meldung");
    if (!raster) return;
    const id = raster.dataset.id;
    const einsatz = raster.dataset.einsatznummer || "";

    async function laden() {
        let url = "/dashboard?id=" + encodeURIComponent(id);
        if (einsatz) url += "&einsatznummer=" + encodeURIComponent(einsatz);
        const antwort = await vyx.sende(url, null, "GET");
        if (!antwort.ok) {
            vyx.meldung(meldung, antwort.status === 403 && antwort.text ? antwort.text : vyx.fehlerText(antwort), "fehler");
            return;
        }
        raster.innerHTML = antwort.text;
    }

    async function aktion(name, werte) {
        vyx.meldung(meldung, "");
        const antwort = await vyx.sende("/action/dashboard/" + name, werte);
        await laden();
        if (!antwort.ok) vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
    }

    window.MoveCard = function (card, richtung) {
        aktion("movecard", { id: id, card: card, move: richtung });
        return false;
    };
    window.deleteCard = function (card) {
        aktion("deletecard", { id: id, card: card });
        return false;
    };
    window.toggleInfoModal = function (vorlage) {
        const karte = raster.querySelector("[onclick='toggleInfoModal(" + vorlage + ")']");
        if (karte) karte.closest(".card").classList.toggle("card-info-offen");
    };

    document.addEventListener("click", function (ereignis) {
        const schalter = ereignis.target.closest("[data-bs-toggle]");
        if (schalter) {
            ereignis.preventDefault();
            if (schalter.dataset.bsToggle === "dropdown") {
                const menue = schalter.nextElementSibling;
                if (menue) menue.classList.toggle("show");
            } else if (schalter.dataset.bsToggle === "offcanvas") {
                const ziel = document.querySelector(schalter.dataset.bsTarget);
                if (ziel) ziel.hidden = !ziel.hidden;
            }
            return;
        }
        const hinzu = ereignis.target.closest("[data-card]");
        if (hinzu) {
            aktion("addcard", { id: id, card: hinzu.dataset.card });
            return;
        }
        for (const offen of document.querySelectorAll(".dropdown-menu.show")) offen.classList.remove("show");
    });

    laden();
    setInterval(laden, 30000);
})();
