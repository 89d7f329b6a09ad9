// vyx:web – zweiter Faktor: Code bei der Anmeldung prüfen, Kennwort bestätigen, App verbinden.
"use strict";

(function () {
    const meldung = document.getElementById("meldung");

    function nurZiffern(feld) {
        feld.addEventListener("input", function () {
            feld.value = feld.value.replace(/\D/g, "").slice(0, 6);
        });
    }

    function sendeFormular(formular, pruefe, weiter, folgen) {
        formular.addEventListener("submit", async function (ereignis) {
            ereignis.preventDefault();
            const werte = vyx.daten(formular);
            const fehler = pruefe(werte);
            if (fehler) {
                vyx.meldung(meldung, fehler);
                return;
            }
            vyx.beschaeftigt(formular, true);
            const antwort = await vyx.sende(formular.getAttribute("action"), werte, "POST", folgen);
            vyx.beschaeftigt(formular, false);
            if (antwort.ok) return weiter(antwort);
            vyx.meldung(meldung, vyx.fehlerText(antwort));
            const feld = formular.querySelector("input");
            if (feld) feld.select();
        });
    }

    const codeFehler = function (werte) {
        return /^[0-9]{6}$/.test(werte.totp || "") ? "" : "Bitte den sechsstelligen Code eingeben.";
    };

    // Code page of the login
    const pruefen = document.getElementById("code-pruefen");
    if (pruefen) {
        nurZiffern(document.getElementById("totp"));
        sendeFormular(pruefen, codeFehler, function () {
            window.location.assign("/");
        });
    }

    // Step 1 of the set-up: the password; the server redirects to the set-up page, which makes the
    // secret when it is opened. The redirect is not followed in the background, so the browser itself
    // opens the page once.
    const bestaetigen = document.getElementById("kennwort-bestaetigen");
    if (bestaetigen) {
        vyx.sende("/action/2fa_cansetup", {}).then(function (antwort) {
            const daten = antwort.ok ? vyx.json(antwort.text) : null;
            if (daten && daten.allowed === false) {
                bestaetigen.hidden = true;
                vyx.meldung(meldung, daten.message || "Ein zweiter Faktor kann für diese Anmeldung nicht eingerichtet werden.", "hinweis");
            }
        });
        sendeFormular(
            bestaetigen,
            function (werte) {
                return werte.password ? "" : "Bitte Ihr Kennwort eingeben.";
            },
            function () {
                window.location.assign("/html/2fa_setup");
            },
            false
        );
    }

    // Step 2: the link that hands the shown secret to an app on this device. Account and issuer are
    // URL-encoded; the label is the account alone, since the issuer "vyx:web" holds a colon, which
    // would split a label "issuer:account" in the wrong place.
    const verbinden = document.getElementById("otpauth");
    const geheimnis = document.getElementById("geheimnis");
    if (geheimnis) {
        // shown in groups of four, as the apps take it to be typed
        const schluessel = geheimnis.textContent.replace(/\s/g, "");
        geheimnis.textContent = (schluessel.match(/.{1,4}/g) || []).join(" ");
        geheimnis.dataset.schluessel = schluessel;
    }
    if (verbinden && geheimnis) {
        const herausgeber = "vyx:web";
        verbinden.href =
            "otpauth://totp/" +
            encodeURIComponent(verbinden.dataset.konto || "") +
            "?secret=" +
            encodeURIComponent(geheimnis.dataset.schluessel) +
            "&issuer=" +
            encodeURIComponent(herausgeber);
        verbinden.hidden = false;
    }

    // Step 2: the code of the newly connected app
    const einrichten = document.getElementById("code-einrichten");
    if (einrichten) {
        nurZiffern(document.getElementById("totp"));
        sendeFormular(einrichten, codeFehler, function () {
            einrichten.hidden = true;
            vyx.meldung(meldung, "Der zweite Faktor ist eingerichtet. Sie werden weitergeleitet …", "erfolg");
            window.setTimeout(function () {
                window.location.assign("/");
            }, 1500);
        });
    }
})();
