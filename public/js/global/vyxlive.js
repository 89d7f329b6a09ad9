// vyx:web – Live-Aktualisierung: holt ein Token von /jwt, meldet sich am WebSocket an, abonniert Kanäle
// und ruft für jede Nachricht die Empfänger der Seite auf. Vor dem Ablauf des Tokens baut jede Seite zu
// einem Zeitpunkt eigenen Zufalls (einem Anteil der Lebensdauer) eine zweite Verbindung mit neuem Token
// auf und schließt die alte erst, wenn die neue angemeldet und abonniert ist. Nach einem
// Verbindungsabbruch verbindet es sich mit wachsender Pause neu (1 bis 30 s) und lässt die Seite dann
// neu laden, was sie zeigt: eine Änderung in der Lücke geht so nicht verloren.
"use strict";

window.vyxLive = (function () {
    let socket = null; // the connection whose messages the page receives
    let kanaele = [];
    let empfaenger = [];
    let neuLaden = [];
    let einsatznummer = "";
    let pause = 1000;
    let pingTimer = null;
    let erneuerung = null; // the timer of the planned renewal
    let abgerissen = false; // the connection broke: the page reloads once the next one stands
    let generation = 0; // a new first connection makes every earlier attempt void
    let gestartet = false;

    // Share of the token's lifetime after which a page renews it: each page its own between these.
    const ANTEIL_VON = 0.4;
    const ANTEIL_BIS = 0.9;

    function adresse() {
        return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
    }

    async function token() {
        const url = "/jwt" + (einsatznummer ? "?einsatznummer=" + encodeURIComponent(einsatznummer) : "");
        const antwort = await fetch(url, { credentials: "same-origin", headers: { "X-Requested-With": "XMLHttpRequest" } });
        if (!antwort.ok) throw new Error("Kein Token (HTTP " + antwort.status + ")");
        return (await antwort.text()).trim();
    }

    // The token's lifetime in milliseconds (exp - iat of its claims), 0 when it tells none.
    function lebensdauer(zugang) {
        try {
            let teil = zugang.split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
            while (teil.length % 4) teil += "=";
            const claims = JSON.parse(atob(teil));
            const dauer = (Number(claims.exp) - Number(claims.iat)) * 1000;
            return isFinite(dauer) && dauer > 0 ? dauer : 0;
        } catch (e) {
            return 0;
        }
    }

    function senden(nachricht) {
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(nachricht));
    }

    function planen(zugang) {
        clearTimeout(erneuerung);
        erneuerung = null;
        const dauer = lebensdauer(zugang);
        if (!dauer) return;
        const anteil = ANTEIL_VON + Math.random() * (ANTEIL_BIS - ANTEIL_VON);
        erneuerung = setTimeout(function () {
            erneuerung = null;
            verbinden(true, generation);
        }, dauer * anteil);
    }

    // A new connection; `erneuern`: the current one stays until the new one is subscribed.
    async function verbinden(erneuern, gen) {
        let zugang;
        try {
            zugang = await token();
        } catch (e) {
            if (gen === generation) spaeter(erneuern);
            return;
        }
        if (gen !== generation) return;
        const ws = new WebSocket(adresse());
        let offen = -1; // subscriptions still unanswered, -1 before the login
        let aktiv = false;
        if (!erneuern) socket = ws;
        function umschalten() {
            aktiv = true;
            pause = 1000;
            const alt = socket;
            socket = ws;
            if (alt && alt !== ws) {
                alt.onclose = null;
                alt.onmessage = null;
                alt.close(1000);
            }
            planen(zugang);
            if (abgerissen) {
                abgerissen = false;
                for (const f of neuLaden) {
                    try {
                        f();
                    } catch (e) {
                        // a page's reload must not stop the others
                    }
                }
            }
        }
        ws.onopen = function () {
            ws.send(JSON.stringify({ type: "auth", AccessToken: zugang }));
        };
        ws.onmessage = function (ereignis) {
            let nachricht;
            try {
                nachricht = JSON.parse(ereignis.data);
            } catch (e) {
                return;
            }
            if (nachricht.type === "status" && nachricht.message === "Erfolgreich angemeldet" && offen < 0) {
                offen = kanaele.length;
                for (const kanal of kanaele) ws.send(JSON.stringify({ type: "subscribe", channel: kanal }));
                if (!offen) umschalten();
                return;
            }
            if (nachricht.type === "status" && nachricht.message === "Channel erfolgreich abonniert" && offen > 0) {
                if (--offen === 0) umschalten();
                return;
            }
            if (nachricht.type === "status" || nachricht.type === "keepalive") return;
            // a renewal's messages count once it has taken over; the first connection's at once
            if (ws !== socket || (erneuern && !aktiv)) return;
            for (const f of empfaenger) {
                try {
                    f(nachricht);
                } catch (e) {
                    // a page's receiver must not stop the others
                }
            }
        };
        ws.onclose = function () {
            if (socket === ws) {
                // the connection the page listened to broke
                socket = null;
                abgerissen = true;
                clearTimeout(erneuerung);
                erneuerung = null;
                if (gen === generation) spaeter(false);
            } else if (erneuern && !aktiv && gen === generation) {
                // the renewal failed: the current connection stays, another try later
                spaeter(true);
            }
        };
    }

    let wartet = false; // a new try is due
    function spaeter(erneuern) {
        if (wartet) return;
        wartet = true;
        const gen = generation;
        setTimeout(function () {
            wartet = false;
            // a renewal whose current connection broke meanwhile is a reconnect
            if (gen === generation) verbinden(erneuern && socket !== null, gen);
        }, pause);
        pause = Math.min(pause * 2, 30000);
    }

    // Opens the connection for the channels; `nummer` is the incident of the page (may be empty). A
    // further call adds its channels: a new connection with a new token takes them over.
    function start(channels, nummer) {
        const vorher = kanaele.join("\n") + "\n" + einsatznummer;
        kanaele = [
            ...new Set(
                kanaele.concat(
                    (channels || []).map(function (k) {
                        return String(k).toLowerCase();
                    })
                )
            ),
        ];
        if (nummer) einsatznummer = nummer;
        if (!pingTimer)
            pingTimer = setInterval(function () {
                senden({ type: "keepalive", message: "ping" });
            }, 60000);
        if (gestartet && kanaele.join("\n") + "\n" + einsatznummer === vorher) return;
        gestartet = true;
        if (socket) return verbinden(true, generation);
        generation++;
        verbinden(false, generation);
    }

    function empfange(f) {
        empfaenger.push(f);
    }

    // `f` is called after a broken connection was made again: the page fetches what it shows anew.
    function nachNeuverbindung(f) {
        neuLaden.push(f);
    }

    return { start: start, empfange: empfange, nachNeuverbindung: nachNeuverbindung };
})();
