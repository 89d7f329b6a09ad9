// vyx:web – gemeinsame Helfer der Seiten: Formulare senden, Antworten und Fehler auswerten.
"use strict";

window.vyx = (function () {
    // Sends name=value pairs as a form (POST) or fetches a page (GET); never throws. `daten` is an object
    // of names and values, or a FormData (files: sent as multipart/form-data), URLSearchParams or Blob
    // (its type is the Content-Type, e.g. JSON), sent as it is. With `folgen` false a redirect is not
    // followed (the target page may only be served once): the answer is then ok with `umgeleitet` set,
    // and the caller opens the target itself.
    async function sende(url, daten, methode, folgen) {
        methode = methode || "POST";
        const optionen = {
            method: methode,
            credentials: "same-origin",
            redirect: folgen === false ? "manual" : "follow",
            headers: { "X-Requested-With": "XMLHttpRequest" },
        };
        if (methode !== "GET")
            optionen.body = daten instanceof FormData || daten instanceof URLSearchParams || daten instanceof Blob
                ? daten
                : new URLSearchParams(daten || {});
        try {
            const antwort = await fetch(url, optionen);
            if (antwort.type === "opaqueredirect") return { ok: true, status: 302, text: "", url: url, umgeleitet: true };
            const text = await antwort.text();
            return { ok: antwort.ok, status: antwort.status, text: text, url: antwort.url, umgeleitet: antwort.redirected };
        } catch (e) {
            return { ok: false, status: 0, text: "", url: url, umgeleitet: false };
        }
    }

    // The page as the server renders it now, for a page that follows others' changes: returns a function
    // that reads the page again and hands it, parsed, to `uebernehmen(seite, erzwingen)`. One reading at
    // a time; a call during one reads once more after it (with `erzwingen` when any waiting call asked
    // for it). The promise of a call resolves when the readings it waits for are done; a reading that
    // fails is left to the next call.
    function seitenLeser(uebernehmen) {
        let auftrag = null;
        let nochmal = false;
        let nochmalErzwingen = false;
        async function lesen(erzwingen) {
            const antwort = await sende(location.href, null, "GET");
            if (!antwort.ok) return;
            await uebernehmen(new DOMParser().parseFromString(antwort.text, "text/html"), erzwingen);
        }
        return function neuLesen(erzwingen) {
            if (auftrag) {
                nochmal = true;
                nochmalErzwingen = nochmalErzwingen || !!erzwingen;
                return auftrag;
            }
            auftrag = (async function () {
                let jetzt = !!erzwingen;
                try {
                    for (;;) {
                        try {
                            await lesen(jetzt);
                        } catch (e) {
                            // the next call reads again
                        }
                        if (!nochmal) break;
                        jetzt = nochmalErzwingen;
                        nochmal = false;
                        nochmalErzwingen = false;
                    }
                } finally {
                    auftrag = null;
                }
            })();
            return auftrag;
        };
    }

    function json(text) {
        try {
            return JSON.parse(text);
        } catch (e) {
            return null;
        }
    }

    // The message of a failed answer: the server's text on its error page, as it stands.
    function fehlerText(antwort) {
        if (antwort.status === 0) return "Der Server ist nicht erreichbar. Bitte prüfen Sie die Netzwerkverbindung.";
        let text = "";
        try {
            const seite = new DOMParser().parseFromString(antwort.text, "text/html");
            const element = seite.getElementById("fehler-text");
            if (element) text = element.textContent.trim();
        } catch (e) {
            text = "";
        }
        if (text) return text;
        if (antwort.status === 403) return "Keine Berechtigung.";
        return "Die Anfrage ist fehlgeschlagen (HTTP " + antwort.status + ").";
    }

    function meldung(element, text, art) {
        element.textContent = text || "";
        element.className = "meldung " + (art || "fehler");
        element.hidden = !text;
    }

    function beschaeftigt(formular, an) {
        formular.setAttribute("aria-busy", an ? "true" : "false");
        for (const knopf of formular.querySelectorAll("button")) knopf.disabled = an;
    }

    function daten(formular) {
        const werte = {};
        for (const [name, wert] of new FormData(formular).entries()) werte[name] = String(wert);
        return werte;
    }

    // The value a field was built with: a select's data-wert (set by script), else its preselected
    // option, else its first; for a box whether it was checked (in a fieldset with data-werte: by them).
    function anfangswert(feld) {
        if (feld.type === "checkbox" || feld.type === "radio") {
            const gruppe = feld.closest("fieldset[data-werte]");
            return gruppe ? gruppe.getAttribute("data-werte").split(", ").includes(feld.value) : feld.defaultChecked;
        }
        if (feld.tagName !== "SELECT") return feld.defaultValue;
        if (feld.hasAttribute("data-wert")) return feld.getAttribute("data-wert");
        const option = [...feld.options].find((o) => o.defaultSelected) || feld.options[0];
        return option ? option.value : "";
    }

    // The fields the user changed from the values the form was built with, the hidden ones (the row's key
    // and the version it was built from, "lastchange") and those marked data-immer (a value the server
    // writes in every save): a save of one field never resets another.
    // A checkbox the user cleared sends its data-aus value ("0" unless given).
    function geaendert(formular) {
        const werte = {};
        for (const feld of formular.elements) {
            if (!feld.name || feld.disabled || /^(submit|button|reset|file)$/.test(feld.type)) continue;
            if (feld.type === "hidden" || feld.multiple || feld.hasAttribute("data-immer")) {
                werte[feld.name] = feld.value;
            } else if (feld.type === "checkbox" || feld.type === "radio") {
                if (feld.checked === anfangswert(feld)) continue;
                if (feld.checked) werte[feld.name] = feld.value;
                else if (feld.type === "checkbox") werte[feld.name] = feld.getAttribute("data-aus") || "0";
            } else if (feld.value !== anfangswert(feld)) {
                werte[feld.name] = feld.value;
            }
        }
        return werte;
    }

    // Asks in a dialog of the page; resolves true when the user confirms.
    function frage(text, knopfText) {
        return new Promise(function (fertig) {
            const dialog = document.createElement("dialog");
            dialog.className = "bestaetigung";
            dialog.setAttribute("aria-labelledby", "bestaetigung-text");
            const absatz = document.createElement("p");
            absatz.id = "bestaetigung-text";
            absatz.textContent = text;
            const aktionen = document.createElement("p");
            aktionen.className = "aktionen";
            const ja = document.createElement("button");
            ja.type = "button";
            ja.id = "bestaetigung-ja";
            ja.className = "knopf";
            ja.textContent = knopfText || "Ja";
            const nein = document.createElement("button");
            nein.type = "button";
            nein.id = "bestaetigung-nein";
            nein.className = "knopf knopf-hell";
            nein.textContent = "Abbrechen";
            aktionen.append(ja, " ", nein);
            dialog.append(absatz, aktionen);
            document.body.append(dialog);
            function ende(wert) {
                dialog.close();
                dialog.remove();
                fertig(wert);
            }
            ja.addEventListener("click", function () { ende(true); });
            nein.addEventListener("click", function () { ende(false); });
            dialog.addEventListener("cancel", function (e) { e.preventDefault(); ende(false); });
            dialog.showModal();
            nein.focus();
        });
    }

    // The menu: one group open at a time; a click outside or Escape closes it.
    function menue() {
        const gruppen = [...document.querySelectorAll(".menue details")];
        if (!gruppen.length) return;
        const schliesse = (ausser) => { for (const g of gruppen) if (g !== ausser) g.open = false; };
        for (const g of gruppen) g.addEventListener("toggle", () => { if (g.open) schliesse(g); });
        document.addEventListener("click", (e) => { if (!e.target.closest(".menue")) schliesse(null); });
        document.addEventListener("keydown", (e) => {
            if (e.key !== "Escape") return;
            const offen = gruppen.find((g) => g.open);
            if (!offen) return;
            offen.open = false;
            offen.querySelector("summary").focus();
        });
    }
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", menue);
    else menue();

    return { sende: sende, seitenLeser: seitenLeser, json: json, fehlerText: fehlerText, meldung: meldung, beschaeftigt: beschaeftigt, daten: daten, geaendert: geaendert, frage: frage };
})();
