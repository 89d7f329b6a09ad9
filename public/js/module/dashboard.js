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
        // The fragment names its card calls in onclick attributes; the page's content security policy runs
        // no inline code, so, before the fragment reaches the page, the calls move to data-aufruf and run
        // from the click handler below.
        const fragment = new DOMParser().parseFromString(antwort.text, "text/html").body;
        for (const element of fragment.querySelectorAll("[onclick]")) {
            element.dataset.aufruf = element.getAttribute("onclick");
            element.removeAttribute("onclick");
        }
        raster.replaceChildren(...fragment.childNodes);
    }

    async function aktion(name, werte) {
        vyx.meldung(meldung, "");
        const antwort = await vyx.sende("/action/dashboard/" + name, werte);
        await laden();
        if (!antwort.ok) vyx.meldung(meldung, vyx.fehlerText(antwort), "fehler");
    }

    // The card calls the fragment names, kept in this page's scope: the fragment reaches no global.
    const aufrufe = {
        MoveCard: function (card, richtung) {
            aktion("movecard", { id: id, card: card, move: richtung });
        },
        deleteCard: function (card) {
            aktion("deletecard", { id: id, card: card });
        },
        toggleInfoModal: function (vorlage) {
            const karte = raster.querySelector("[data-aufruf='toggleInfoModal(" + vorlage + ")']");
            if (karte) karte.closest(".card").classList.toggle("card-info-offen");
        },
    };

    // "Name(arg, 'arg')" of a card call, for the three calls above only.
    function aufrufen(text) {
        const teile = /^\s*(MoveCard|deleteCard|toggleInfoModal)\(([^)]*)\)\s*;?\s*$/.exec(text || "");
        if (!teile) return;
        const werte = teile[2].split(",").map(function (w) {
            return w.trim().replace(/^'(.*)'$/, "$1");
        });
        aufrufe[teile[1]].apply(null, werte);
    }

    document.addEventListener("click", function (ereignis) {
        const aufruf = ereignis.target.closest("[data-aufruf]");
        if (aufruf) {
            ereignis.preventDefault();
            aufrufen(aufruf.dataset.aufruf);
            return;
        }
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
